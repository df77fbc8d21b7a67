#pragma once
// The documents open in the window: each one's normalised text with the counts the page shows, kept
// in memory only (a restart starts empty) and bounded to 20 documents and 4,000,000 characters in
// all. Any thread; the library's lock is held only for look-ups and the insertion, never while a file
// is read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <core/poisonable_mutex.h>
#include <documents/document_text.h>

namespace quelvarn::documents {

inline constexpr std::size_t kMaxOpenDocuments = 20;
inline constexpr std::uint64_t kMaxLibraryCharacters = 4'000'000;

enum class DocumentState { Ready, Truncated };

// What the page sees of an open document: everything but its text.
struct DocumentRecord {
    std::string id;   // "doc-" and a request id
    std::string name; // the canonical path's last component
    DocumentFormat format = DocumentFormat::PlainText;
    std::uint64_t size_bytes = 0;
    std::uint64_t characters = 0;
    std::uint64_t words = 0;
    std::uint32_t estimated_tokens = 0;
    DocumentState state = DocumentState::Ready;
    std::int64_t opened_at = 0; // Unix seconds

    bool operator==(DocumentRecord const&) const = default;
};

// {"id", "name", "format", "size_bytes", "characters", "words", "estimated_tokens",
//  "state": {"kind": "ready"|"truncated"}, "opened_at"} in this order.
core::OrderedJson document_record_json(DocumentRecord const& record);

struct OpenDocument {
    DocumentRecord record;
    std::string text;
};

using DocumentMap = std::map<std::string, OpenDocument, std::less<>>;

class DocumentLibrary {
public:
    using Guard = core::PoisonableMutex<DocumentMap>::Guard;

    // Runtime "the document library is poisoned" once a holder ended by an exception.
    [[nodiscard]] core::Result<Guard> lock();

private:
    core::PoisonableMutex<DocumentMap> m_documents;
};

// With the library's lock held: the entry, or NotFound "document {id}".
[[nodiscard]] core::Result<OpenDocument const*> find_open_document(DocumentMap const& documents, std::string_view id);
[[nodiscard]] core::Result<std::string> document_text(DocumentMap const& documents, std::string_view id);

// Opens the file at a full path: the checks on the path, the 20-document limit before and after the
// read, the character total under the lock. A refusal leaves the library unchanged. Blocks while the
// file is read (a PDF up to 90 s).
[[nodiscard]] core::Result<DocumentRecord> open_document(DocumentLibrary& library, std::string const& path);
// Newest first; documents opened in the same second by id.
[[nodiscard]] core::Result<std::vector<DocumentRecord>> list_documents(DocumentLibrary& library);
// NotFound "document {id}" when it is not open. A task running on it keeps its own copy of the text.
[[nodiscard]] core::Status close_document(DocumentLibrary& library, std::string_view id);

} // namespace quelvarn::documents
