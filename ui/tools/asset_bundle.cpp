#include "asset_bundle.h"

#include <algorithm>
#include <system_error>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <core/fd.h>
#include <core/text.h>

namespace quelvarn::ui::bundle {

namespace fs = std::filesystem;

namespace {
bool starts_with_ignoring_case(std::string_view text, size_t at, std::string_view word) {
    return text.size() - at >= word.size() && core::equal_ignoring_ascii_case(text.substr(at, word.size()), word);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the tag starting after "<script" (at `at`) has a src attribute; `end` gets the offset of '>'.
bool tag_has_src(std::string_view html, size_t at, size_t& end) {
    bool has_src = false;
    size_t i = at;
    while (i < html.size() && html[i] != '>') {
        if (is_space(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        size_t name_start = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>')
            ++i;
        if (core::equal_ignoring_ascii_case(html.substr(name_start, i - name_start), "src"))
            has_src = true;
        while (i < html.size() && is_space(html[i]))
            ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i]))
                ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                char quote = html[i++];
                while (i < html.size() && html[i] != quote)
                    ++i;
                if (i < html.size())
                    ++i;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>')
                    ++i;
            }
        }
    }
    end = i;
    return has_src;
}

std::string cpp_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        if (i % 32 == 31)
            out += '\n';
    }
    return out;
}

// Paths become C++ string literals; refuse anything that would need escaping.
bool is_plain_path(std::string_view path) {
    return std::ranges::all_of(path, [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}
} // namespace

core::Result<std::vector<PageFile>> collect_page_files(fs::path const& folder) {
    std::error_code error;
    if (!fs::is_regular_file(folder / "index.html", error))
        return core::fail(core::CoreError::not_found(
            fmt::format("the page build is missing: {} does not exist", (folder / "index.html").string())));
    std::vector<PageFile> files;
    fs::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        auto relative = fs::relative(it->path(), folder, error).generic_string();
        PageFile file{"/" + relative, TRY(core::read_file(it->path()))};
        if (!is_plain_path(file.path))
            return core::fail(core::CoreError::invalid_input("a page file has an unusable name: " + file.path));
        files.push_back(std::move(file));
    }
    if (error)
        return core::fail(core::CoreError::io(fmt::format("cannot list {}: {}", folder.string(), error.message())));
    std::ranges::sort(files, {}, &PageFile::path);
    return files;
}

std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char const*>(encoded), static_cast<size_t>(length)) + "'";
}

bool is_script_file(std::string_view path) {
    return path.ends_with(".js") || path.ends_with(".mjs");
}

std::optional<size_t> find_inline_script(std::string_view html) {
    size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            size_t close = html.find("-->", i + 4);
            if (close == std::string_view::npos)
                return std::nullopt;
            i = close + 3;
            continue;
        }
        if (starts_with_ignoring_case(html, i + 1, "script") && i + 7 < html.size() &&
            (is_space(html[i + 7]) || html[i + 7] == '>' || html[i + 7] == '/')) {
            size_t tag_end = 0;
            if (!tag_has_src(html, i + 7, tag_end))
                return i;
            i = tag_end;
            continue;
        }
        ++i;
    }
    return std::nullopt;
}

core::Result<std::string> brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty())
        out.resize(16);
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<uint8_t const*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return core::fail(core::CoreError::runtime("cannot compress a page file"));
    out.resize(size);
    return out;
}

core::Result<std::string> generate_asset_source(std::vector<PageFile> const& files, std::string_view function_name) {
    std::string data;
    std::string entries;
    std::string hashes;
    for (size_t index = 0; index < files.size(); ++index) {
        auto const& file = files[index];
        if (file.path.ends_with(".html")) {
            if (auto offset = find_inline_script(file.bytes))
                return core::fail(core::CoreError::invalid_input(fmt::format(
                    "{} has an inline script at byte {}; the page's scripts must be files", file.path, *offset)));
        }
        auto compressed = TRY(brotli_compress(file.bytes));
        data += fmt::format("constexpr unsigned char kFile{}[] = {{\n{}}};\n", index, cpp_bytes(compressed));
        entries += fmt::format("        {{\"{}\", as_text(kFile{}, {})}},\n", file.path, index, compressed.size());
        if (is_script_file(file.path))
            hashes += fmt::format("        \"{}\",\n", script_hash(file.bytes));
    }
    if (hashes.empty())
        hashes = "        \"\",\n"; // keeps the array non-empty; trimmed below
    return fmt::format(R"(// Generated by quelvarn-embed-assets; do not edit.
#include <ui/embedded_assets.h>

namespace quelvarn::ui {{
namespace {{
{}
std::string_view as_text(unsigned char const* bytes, std::size_t size) {{
    return {{reinterpret_cast<char const*>(bytes), size}};
}}
}} // namespace

AssetTable const& {}() {{
    static EmbeddedAsset const assets[] = {{
{}    }};
    static std::string_view const hashes[] = {{
{}    }};
    static AssetTable const table{{assets, std::span(hashes, {})}};
    return table;
}}

}} // namespace quelvarn::ui
)",
                       data, function_name, entries, hashes,
                       std::ranges::count_if(files, [](PageFile const& file) { return is_script_file(file.path); }));
}

} // namespace quelvarn::ui::bundle
