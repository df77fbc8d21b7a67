#pragma once
// The commands' name for core's optional-to-null writer, kept for the files that still include it.

#include <core/json.h>

namespace quelvarn::desktop::commands {

using core::json_or_null;

} // namespace quelvarn::desktop::commands
