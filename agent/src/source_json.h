#pragma once
// The page's form of a source, shared by the tool output and the question answer.

#include <agent/tools.h>
#include <core/json.h>

namespace quelvarn::agent::detail {

enum class WithCitation { No, Yes };

// {grantId, path, [citation,] fromLine, toLine, page}; absent numbers are null.
core::OrderedJson source_json(SourceRef const& source, WithCitation citation);

} // namespace quelvarn::agent::detail
