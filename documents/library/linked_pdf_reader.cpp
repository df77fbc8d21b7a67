// Linked into programs that carry the PDF reader's objects themselves: they read PDFs without the
// private library.

#include <documents/pdf_reader.h>

namespace {
[[maybe_unused]] bool const g_linked = (quelvarn::documents::use_linked_pdf_reader(&quelvarn_pdf_read_v2), true);
} // namespace
