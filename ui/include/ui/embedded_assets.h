#pragma once
// The page compiled into the program: Brotli-compressed files looked up by request path. The
// tables are generated at build time and never change; any thread may read them.

#include <span>
#include <string>
#include <string_view>

#include <core/error.h>
#include <platform_window/app_context.h>

namespace quelvarn::ui {

struct EmbeddedAsset {
    std::string_view path;       // as the window requests it, beginning with "/"
    std::string_view compressed; // a Brotli stream of the file's bytes
};

struct AssetTable {
    std::span<EmbeddedAsset const> assets;
    // One "'sha256-…'" source per script file, in table order.
    std::span<std::string_view const> script_hashes;
};

inline constexpr std::string_view kPageDocumentPath = "/index.html";

// The entry for a path as requested, else with ".html" appended, else with "/index.html"
// appended; nullptr when none is in the table.
EmbeddedAsset const* find_asset(AssetTable const& table, std::string_view path);

[[nodiscard]] core::Result<std::string> decompress_asset(std::string_view compressed);

std::string_view content_type_for(std::string_view path);

// The response for a request path: the file found by find_asset or else the page document, its
// content type, and `policy` as the header on the page document only. A miss is logged at debug.
[[nodiscard]] core::Result<platform::ServedAsset> serve_asset(AssetTable const& table, std::string_view policy,
                                                              std::string_view path);

} // namespace quelvarn::ui
