#pragma once
// The hidden PDF-worker child: extract one PDF, write the reply line, end.

#include <span>

namespace quelvarn::desktop {

// `args` are the process arguments after the program name, the role word first, as the system
// gave them. Nothing else is set up in this role. Returns the exit status (0, 1 or 2).
int run_pdf_worker_role(std::span<char const* const> args);

} // namespace quelvarn::desktop
