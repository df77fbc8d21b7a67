/*
 * Keeps the set of open documents in a lock-guarded map and offers ways to open, list, look up and
 * close them. open_document checks the path, checks for room under the lock, then reads the file
 * with the lock released. It then locks again and rechecks the count and the total character
 * budget before it stores the record and text under a new id. Lookups take a map the caller has
 * already locked; list_documents copies the records under the lock and sorts them after releasing
 * it.
 */
#include <documents/library.h>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/text.h>

namespace quelvarn::documents {

namespace {

// The same error serves the early room check and the recheck after reading.
core::CoreError full_library() {
    return core::CoreError::invalid_input(
        fmt::format("Quelvarn keeps {} documents open at once. Close one first.", kMaxOpenDocuments));
}

core::CoreError not_open(std::string_view id) {
    return core::CoreError::not_found(fmt::format("document {}", core::excerpt(id)));
}

// Sums every open document's characters, which open_document compares with kMaxLibraryCharacters.
std::uint64_t total_characters(DocumentMap const& documents) {
    std::uint64_t total = 0;
    for (auto const& [id, document] : documents)
        total += document.record.characters;
    return total;
}

// Refuses early, before the slow read. The lock is released on return, so open_document must check
// again before inserting.
core::Status check_room(DocumentLibrary& library) {
    auto documents = TRY(library.lock());
    if (documents->size() >= kMaxOpenDocuments)
        return core::fail(full_library());
    return {};
}

} // namespace

core::OrderedJson document_record_json(DocumentRecord const& record) {
    core::OrderedJson json = core::OrderedJson::object();
    json["id"] = record.id;
    json["name"] = record.name;
    json["format"] = document_format_json_name(record.format);
    json["size_bytes"] = record.size_bytes;
    json["characters"] = record.characters;
    json["words"] = record.words;
    json["estimated_tokens"] = record.estimated_tokens;
    // Any state other than Truncated is written as "ready".
    json["state"] = {{"kind", record.state == DocumentState::Truncated ? "truncated" : "ready"}};
    json["opened_at"] = record.opened_at;
    return json;
}

core::Result<DocumentLibrary::Guard> DocumentLibrary::lock() {
    auto guard = m_documents.lock();
    // An empty guard is reported as a runtime error instead of being used.
    if (!guard)
        return core::fail(core::CoreError::runtime("the document library is poisoned"));
    return std::move(*guard);
}

// The pointer points into the map, so it is valid only while the caller holds the lock and the
// entry is not erased.
core::Result<OpenDocument const*> find_open_document(DocumentMap const& documents, std::string_view id) {
    auto const found = documents.find(id);
    if (found == documents.end())
        return core::fail(not_open(id));
    return &found->second;
}

core::Result<std::string> document_text(DocumentMap const& documents, std::string_view id) {
    auto const* document = TRY(find_open_document(documents, id));
    return document->text;
}

core::Result<DocumentRecord> open_document(DocumentLibrary& library, std::string const& path) {
    if (core::trim_white_space(path).empty())
        return core::fail(core::CoreError::invalid_input("no file was chosen"));
    if (!path.starts_with('/'))
        return core::fail(core::CoreError::invalid_input("a document is opened by its full path"));
    auto canonical = core::canonical_path(path);
    if (!canonical)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("{} cannot be opened: {}", core::excerpt(core::lossy_utf8(path)), canonical.error().text)));
    struct stat status {};
    int const stat_result = ::stat(canonical->c_str(), &status);
    // errno is read straight after stat, before later calls can change it. A failed stat is
    // reported only after the room check and the display name.
    int const stat_error = errno;
    // A stat that succeeds on a directory or device is refused here.
    if (stat_result == 0 && !S_ISREG(status.st_mode))
        return core::fail(
            core::CoreError::invalid_input(fmt::format("{} is not a file", core::lossy_utf8(canonical->native()))));

    DocumentRecord record;
    record.id = "doc-" + core::new_request_id();
    TRY_VOID(check_room(library));
    record.name = document_display_name(*canonical);
    if (stat_result != 0)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("{} cannot be read: {}", record.name, core::os_error_text(stat_error))));
    record.size_bytes = static_cast<std::uint64_t>(status.st_size);

    // Read without the lock: a PDF may take its worker up to 90 seconds.
    auto read = TRY(read_document(*canonical));

    auto documents = TRY(library.lock());
    record.opened_at = core::unix_now();
    // Other opens may have filled the library while the lock was released for the read.
    if (documents->size() >= kMaxOpenDocuments)
        return core::fail(full_library());
    // For example, if open documents hold 900 characters, the limit is 1,000 and the new text has
    // 200, then 1,100 exceeds the limit and the open is refused.
    if (total_characters(*documents) + read.characters > kMaxLibraryCharacters)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("{} does not fit alongside the documents already open. Close one first.", record.name)));
    record.format = read.format;
    record.characters = read.characters;
    record.words = read.words;
    record.estimated_tokens = estimate_tokens(read.text);
    record.state = read.truncated ? DocumentState::Truncated : DocumentState::Ready;
    (*documents)[record.id] = OpenDocument{record, std::move(read.text)};
    return record;
}

core::Result<std::vector<DocumentRecord>> list_documents(DocumentLibrary& library) {
    std::vector<DocumentRecord> records;
    {
        auto documents = TRY(library.lock());
        for (auto const& [id, document] : *documents)
            records.push_back(document.record);
    }
    // Newest first. The id breaks ties between documents opened in the same second, so repeated
    // listings keep one order.
    std::ranges::sort(records, [](DocumentRecord const& a, DocumentRecord const& b) {
        if (a.opened_at != b.opened_at)
            return a.opened_at > b.opened_at;
        return a.id < b.id;
    });
    return records;
}

core::Status close_document(DocumentLibrary& library, std::string_view id) {
    auto documents = TRY(library.lock());
    auto const found = documents->find(id);
    if (found == documents->end())
        return core::fail(not_open(id));
    // Erasing leaves any pointer from find_open_document to this entry dangling.
    documents->erase(found);
    return {};
}

} // namespace quelvarn::documents
