#pragma once
// Build-time step: turns a page build folder into a C++ source holding its files Brotli-compressed,
// with one script hash per script file. Refuses a page document with an inline script, which the
// content security policy would block anyway.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::ui::bundle {

struct PageFile {
    std::string path; // "/assets/index-abc.js"
    std::string bytes;
};

// Every regular file under `folder`, sorted by path; the folder must hold index.html.
[[nodiscard]] core::Result<std::vector<PageFile>> collect_page_files(std::filesystem::path const& folder);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string script_hash(std::string_view bytes);

bool is_script_file(std::string_view path);

// The offset of the first <script> element without a src attribute, outside comments.
std::optional<size_t> find_inline_script(std::string_view html);

[[nodiscard]] core::Result<std::string> brotli_compress(std::string_view bytes);

// The C++ source defining `quelvarn::ui::<function_name>()` that returns the table; fails on an
// HTML file with an inline script.
[[nodiscard]] core::Result<std::string> generate_asset_source(std::vector<PageFile> const& files,
                                                              std::string_view function_name);

} // namespace quelvarn::ui::bundle
