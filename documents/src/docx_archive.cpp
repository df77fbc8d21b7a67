/*
 * Pulls the text of a .docx from its archive bytes in memory. docx_bytes_to_text opens the archive
 * over the caller's bytes and rejects it from the central directory alone when it has too many
 * entries or declares too much content. It opens word/document.xml only when that part is
 * unencrypted and stored or deflated, reads at most kMaxDocxContentBytes of it, checks that it is
 * UTF-8, and hands the XML to docx_xml_to_text. read_docx_text does the same for a file read whole
 * from a path. Archive, Entry and ZipError release their libzip objects on scope exit.
 */
#include <documents/docx.h>

#include <limits>
#include <memory>

#include <fcntl.h>

#include <fmt/format.h>
#include <zip.h>

#include <core/fd.h>
#include <core/text.h>

namespace quelvarn::documents {

namespace {

constexpr char const* kDocumentPart = "word/document.xml";

// Discarding closes the archive without writing anything back to its source.
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

struct EntryClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryClose>;

// Owns a libzip error record for one call; copying is deleted so the record is finalised once.
class ZipError {
public:
    ZipError() { zip_error_init(&m_error); }
    ~ZipError() { zip_error_fini(&m_error); }
    ZipError(ZipError const&) = delete;
    ZipError& operator=(ZipError const&) = delete;
    zip_error_t* get() { return &m_error; }
    std::string text() { return zip_error_strerror(&m_error); }

private:
    zip_error_t m_error;
};

core::CoreError invalid(std::string text) {
    return core::CoreError::invalid_input(std::move(text));
}

core::Result<Archive> open_archive(std::string_view bytes, std::string_view name) {
    ZipError error;
    // The last argument 0 tells libzip not to free the bytes, so the caller's bytes must outlive
    // the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, error.get());
    if (!source)
        return core::fail(invalid(fmt::format("{} is not a readable .docx file: {}", name, error.text())));
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error.get());
    if (!archive) {
        // When opening fails the source still belongs to the caller; on success the archive owns
        // it.
        zip_source_free(source);
        return core::fail(invalid(fmt::format("{} is not a readable .docx file: {}", name, error.text())));
    }
    return Archive(archive);
}

// A compression bomb announces itself in the central directory; nothing is inflated before this.
core::Status check_declared_content(zip_t* archive, std::string_view name) {
    auto const entries = zip_get_num_entries(archive, 0);
    // The count is checked before any entry is looked at.
    if (entries > kMaxDocxEntries)
        return core::fail(invalid(fmt::format("{} contains {} entries, which is not a document", name, entries)));
    std::uint64_t declared = 0;
    for (zip_int64_t index = 0; index < entries; ++index) {
        zip_stat_t status;
        zip_stat_init(&status);
        // An entry whose size cannot be read is left out of the sum.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &status) != 0 ||
            !(status.valid & ZIP_STAT_SIZE))
            continue;
        // Saturates instead of wrapping: with declared at the maximum minus 5 and a size of 10,
        // the sum stays at the maximum, so it still exceeds the cap.
        declared = status.size > std::numeric_limits<std::uint64_t>::max() - declared
                       ? std::numeric_limits<std::uint64_t>::max()
                       : declared + status.size;
    }
    if (declared > kMaxDocxContentBytes)
        return core::fail(invalid(
            fmt::format("{} declares {} MB of content, which Quelvarn will not expand", name, declared / 1'048'576)));
    return {};
}

// Only stored and deflated parts are read: the library would also inflate bzip2 and xz.
core::Result<Entry> open_document_part(zip_t* archive, std::string_view name) {
    auto const missing = [&] {
        return invalid(fmt::format("{} has no word/document.xml, so it is not a Word document", name));
    };
    // With flags 0 the name must match exactly, case included.
    auto const index = zip_name_locate(archive, kDocumentPart, 0);
    if (index < 0)
        return core::fail(missing());
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &status) != 0)
        return core::fail(missing());
    bool const plain = (status.valid & ZIP_STAT_ENCRYPTION_METHOD) && status.encryption_method == ZIP_EM_NONE;
    bool const method_known = (status.valid & ZIP_STAT_COMP_METHOD) &&
                              (status.comp_method == ZIP_CM_STORE || status.comp_method == ZIP_CM_DEFLATE);
    // An encrypted part, or one with another compression method, is reported the same way as a
    // missing part.
    if (!plain || !method_known)
        return core::fail(missing());
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file)
        return core::fail(invalid(fmt::format("{} holds unreadable XML: {}", name, zip_strerror(archive))));
    return Entry(file);
}

// At most the cap, whatever the archive declares; the checksum is checked when the end is reached.
core::Result<std::string> read_part(zip_file_t* file, std::string_view name) {
    std::string bytes;
    char buffer[65536];
    // A part longer than the cap ends at the cap without an error.
    while (bytes.size() < kMaxDocxContentBytes) {
        auto const want = std::min<std::uint64_t>(sizeof buffer, kMaxDocxContentBytes - bytes.size());
        auto const got = zip_fread(file, buffer, want);
        if (got < 0)
            return core::fail(invalid(fmt::format("{} holds unreadable XML: {}", name, zip_file_strerror(file))));
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (!core::is_valid_utf8(bytes))
        return core::fail(invalid(fmt::format("{} holds unreadable XML: stream did not contain valid UTF-8", name)));
    return bytes;
}

} // namespace

core::Result<std::string> docx_bytes_to_text(std::string_view archive_bytes, std::string_view name) {
    auto archive = TRY(open_archive(archive_bytes, name));
    TRY_VOID(check_declared_content(archive.get(), name));
    auto entry = TRY(open_document_part(archive.get(), name));
    auto xml = TRY(read_part(entry.get(), name));
    // The entry is closed before the archive it belongs to is discarded.
    entry.reset();
    archive.reset();
    return docx_xml_to_text(xml);
}

core::Result<std::string> read_docx_text(std::filesystem::path const& path, std::string_view name) {
    auto bytes = core::read_file(path);
    if (!bytes)
        return core::fail(core::CoreError::io(fmt::format("cannot open {}: {}", name, bytes.error().text)));
    return docx_bytes_to_text(*bytes, name);
}

} // namespace quelvarn::documents
