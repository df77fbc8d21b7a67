/*
 * Looks up, decompresses and serves the page's embedded files. find_asset tries a path as given,
 * then with ".html", then as a folder's index.html. serve_asset falls back to the page document on
 * a miss, Brotli-decodes the file, picks a content type from its extension, and attaches the
 * policy only to the page document. Each lookup is a linear scan of the table.
 */
#include <ui/embedded_assets.h>

#include <memory>

#include <brotli/decode.h>

#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::ui {

namespace {

EmbeddedAsset const* find_exact(AssetTable const& table, std::string_view path) {
    for (auto const& asset : table.assets) {
        // The first match wins, so duplicate paths resolve to the earliest entry.
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size check comes first so substr is never given an offset past the end.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct DecoderFree {
    // Lets unique_ptr destroy the decoder on every return path.
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
} // namespace

EmbeddedAsset const* find_asset(AssetTable const& table, std::string_view path) {
    if (auto const* found = find_exact(table, path))
        return found;
    // For example, "/about" becomes "/about.html".
    std::string with_html = std::string(path) + ".html";
    if (auto const* found = find_exact(table, with_html))
        return found;
    // "/docs/" and "/docs" both mean "/docs/index.html".
    std::string_view folder = path;
    // Only one trailing slash is removed; "/" becomes "" and so looks up "/index.html".
    if (folder.ends_with('/'))
        folder.remove_suffix(1);
    return find_exact(table, std::string(folder) + "/index.html");
}

core::Result<std::string> decompress_asset(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return core::fail(core::CoreError::insufficient_memory("cannot start the Brotli decoder"));
    std::string out;
    auto const* next_in = reinterpret_cast<uint8_t const*>(compressed.data());
    size_t available_in = compressed.size();
    // Output is decoded into this 64 KiB stack buffer and appended piece by piece.
    char buffer[64 * 1024];
    while (true) {
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        size_t available_out = sizeof buffer;
        // All input is supplied at once. A full buffer returns NEEDS_MORE_OUTPUT, which has no
        // exit here, so the loop drains the buffer and calls again.
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The produced bytes are the buffer size minus the space left. They are appended before
        // the result is checked so the final piece is kept.
        out.append(buffer, sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Input left after the stream's end counts as an error.
            if (available_in != 0)
                return core::fail(core::CoreError::invalid_input("an embedded asset has bytes after its end"));
            return out;
        }
        // Since all input was already given, needing more means the stream is truncated.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return core::fail(core::CoreError::invalid_input("an embedded asset is cut short"));
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return core::fail(
                core::CoreError::invalid_input(std::string("cannot decompress an embedded asset: ") +
                                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    // The first matching suffix wins and the match is case-sensitive. "a.mjs" matches ".js" first,
    // which gives the same type.
    for (auto const& kind : kinds) {
        if (ends_with(path, kind.extension))
            return kind.type;
    }
    return "application/octet-stream";
}

core::Result<platform::ServedAsset> serve_asset(AssetTable const& table, std::string_view policy,
                                                std::string_view path) {
    auto const* asset = find_asset(table, path);
    if (!asset) {
        // Unknown paths get the page document, so paths that only the page itself handles still
        // load.
        core::log_debug(kAssetsLog, "no embedded asset for this path; serving the page document", {{"path", path}});
        asset = find_exact(table, kPageDocumentPath);
        if (!asset)
            return core::fail(core::CoreError::not_found("the embedded page has no " + std::string(kPageDocumentPath)));
    }
    platform::ServedAsset served;
    served.body = TRY(decompress_asset(asset->compressed));
    served.content_type = content_type_for(asset->path);
    // Compares the resolved asset's path, so "/", "/index" and a fallback miss all receive the
    // policy.
    if (asset->path == kPageDocumentPath)
        served.content_security_policy = std::string(policy);
    return served;
}

} // namespace quelvarn::ui
