/*
 * Builds plugin package folders on disk for tests. manifest_json renders a ManifestSpec as
 * indented JSON with its keys in a fixed order. PluginPackageWriter writes that manifest and other
 * entries under one root: files with a given mode, folders, symlinks, FIFOs and bulk filler files.
 * Every writer method returns the writer, so calls chain, and every entry path is joined onto the
 * root. write_text_file creates missing parent folders for file entries. wasm_package combines a
 * manifest with the entry file that the manifest names.
 */
#include <test_support/plugin_package.h>

#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <test_support/temp_dir.h>

namespace quelvarn::test {

namespace fs = std::filesystem;

std::string manifest_json(ManifestSpec const& spec) {
    // ordered_json keeps keys in insertion order, so the dumped text lists fields in exactly the
    // order assigned below and compares stably.
    nlohmann::ordered_json json;
    json["id"] = spec.id;
    json["name"] = spec.name;
    json["version"] = spec.version;
    json["host_api"] = spec.host_api;
    json["kind"] = spec.kind;
    // Without an entrypoint the key is left out entirely rather than written as null.
    if (spec.entrypoint)
        json["entrypoint"] = *spec.entrypoint;
    json["permissions"] = spec.permissions;
    auto capabilities = nlohmann::ordered_json::array();
    // Each capability pair becomes an object whose title comes from its id: id "scan" gets title
    // "Capability scan". An empty entry string leaves the "entry" key out.
    for (auto const& [id, entry] : spec.capabilities) {
        nlohmann::ordered_json capability;
        capability["id"] = id;
        capability["title"] = "Capability " + id;
        if (!entry.empty())
            capability["entry"] = entry;
        capabilities.push_back(std::move(capability));
    }
    json["capabilities"] = std::move(capabilities);
    // Like entrypoint, sha256 appears only when the spec sets it.
    if (spec.sha256)
        json["sha256"] = *spec.sha256;
    // Indents with two spaces per level.
    return json.dump(2);
}

PluginPackageWriter::PluginPackageWriter(fs::path root)
    : m_root(std::move(root)) {
    // The root and any missing parents are created up front, so entries can be written straight at
    // the root.
    fs::create_directories(m_root);
}

PluginPackageWriter& PluginPackageWriter::manifest(ManifestSpec const& spec) {
    return manifest_text(manifest_json(spec));
}

PluginPackageWriter& PluginPackageWriter::manifest_text(std::string_view text) {
    // The manifest always goes to the fixed name at the root, so a second call replaces the first.
    write_text_file(m_root / "quelvarn-plugin.json", text);
    return *this;
}

PluginPackageWriter& PluginPackageWriter::file(std::string_view relative, std::string_view bytes, unsigned mode) {
    auto path = m_root / relative;
    write_text_file(path, bytes);
    // The mode is applied after the bytes are written, so a read-only mode such as 0444 does not
    // stop the write itself. The cast takes mode as raw permission bits, for example 0755.
    fs::permissions(path, static_cast<fs::perms>(mode));
    return *this;
}

PluginPackageWriter& PluginPackageWriter::folder(std::string_view relative) {
    fs::create_directories(m_root / relative);
    return *this;
}

PluginPackageWriter& PluginPackageWriter::link(std::string_view relative, std::string_view target) {
    auto path = m_root / relative;
    fs::create_directories(path.parent_path());
    // The target is stored exactly as given, not resolved against the root. A relative target is
    // therefore read relative to the link's folder, and the target need not exist.
    fs::create_symlink(fs::path(target), path);
    return *this;
}

PluginPackageWriter& PluginPackageWriter::fifo(std::string_view relative) {
    auto path = m_root / relative;
    fs::create_directories(path.parent_path());
    // Creates a named pipe with mode 0644. A failure, for example an existing entry at the path,
    // becomes a runtime_error naming the path.
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("cannot make a FIFO at " + path.string());
    return *this;
}

PluginPackageWriter& PluginPackageWriter::many_files(std::string_view folder_relative, std::uint64_t count,
                                                     std::uint64_t bytes_each) {
    auto dir = m_root / folder_relative;
    fs::create_directories(dir);
    // Every file holds bytes_each 'x' characters; zero gives empty files.
    std::string content(bytes_each, 'x');
    for (std::uint64_t index = 0; index < count; ++index)
        write_text_file(dir / fmt::format("f{:04}", index), content);
    return *this;
}

PluginPackageWriter PluginPackageWriter::wasm_package(fs::path root, ManifestSpec const& spec,
                                                      std::string_view entry_bytes) {
    PluginPackageWriter writer(std::move(root));
    writer.manifest(spec);
    // Without an entrypoint only the manifest is written, and entry_bytes is ignored.
    if (spec.entrypoint)
        writer.file(*spec.entrypoint, entry_bytes);
    return writer;
}

} // namespace quelvarn::test
