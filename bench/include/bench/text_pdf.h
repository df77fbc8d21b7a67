#pragma once
// A PDF of text pages made with cairo: 45 numbered lines of prose per page, DejaVu Sans.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <cairo-pdf.h>
#include <cairo.h>

namespace quelvarn::bench {

// "<folder>/<pages>-pages.pdf", written when it is not there yet; aborts when cairo fails.
inline std::filesystem::path text_pdf(std::filesystem::path const& folder, int pages) {
    auto path = folder / (std::to_string(pages) + "-pages.pdf");
    if (std::filesystem::exists(path))
        return path;
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    for (int page = 1; page <= pages; ++page) {
        for (int line = 0; line < 45; ++line) {
            auto text = "Page " + std::to_string(page) + ", line " + std::to_string(line + 1) +
                        ": the quick brown fox jumps over the lazy dog, und Grüße aus Köln.";
            cairo_move_to(cr, 50, 60 + 16 * line);
            cairo_show_text(cr, text.c_str());
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        std::abort();
    cairo_surface_destroy(surface);
    return path;
}

} // namespace quelvarn::bench
