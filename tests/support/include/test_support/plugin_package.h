#pragma once
// Writes plug-in package folders for tests: a manifest, files, sub-folders, links, FIFOs and many files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::test {

// `wat2wasm` of "(module)": the smallest valid module, enough as an entry that is never run.
inline constexpr std::string_view kEmptyWasmModule{"\0asm\x01\0\0\0", 8};

struct ManifestSpec {
    std::string id = "test";
    std::string name = "Test plugin";
    std::string version = "1.0.0";
    std::string host_api = "^0.2";
    std::string kind = "wasm";
    std::optional<std::string> entrypoint = "plugin.wasm";
    std::vector<std::string> permissions;
    // Each capability as {id, entry}; an empty entry is left out.
    std::vector<std::pair<std::string, std::string>> capabilities = {{"run", ""}};
    std::optional<std::string> sha256;
};

std::string manifest_json(ManifestSpec const& spec);

class PluginPackageWriter {
public:
    // Creates the folder (and its parents).
    explicit PluginPackageWriter(std::filesystem::path root);

    std::filesystem::path const& root() const { return m_root; }

    PluginPackageWriter& manifest(ManifestSpec const& spec);
    PluginPackageWriter& manifest_text(std::string_view text);
    PluginPackageWriter& file(std::string_view relative, std::string_view bytes, unsigned mode = 0644);
    PluginPackageWriter& folder(std::string_view relative);
    PluginPackageWriter& link(std::string_view relative, std::string_view target);
    PluginPackageWriter& fifo(std::string_view relative);
    // `count` files "f0000"… of `bytes_each` bytes in the sub-folder (created when missing).
    PluginPackageWriter& many_files(std::string_view folder_relative, std::uint64_t count, std::uint64_t bytes_each);

    // A manifest for `spec` whose entrypoint file holds `entry_bytes` (the empty module by default).
    static PluginPackageWriter wasm_package(std::filesystem::path root, ManifestSpec const& spec = {},
                                            std::string_view entry_bytes = kEmptyWasmModule);

private:
    std::filesystem::path m_root;
};

} // namespace quelvarn::test
