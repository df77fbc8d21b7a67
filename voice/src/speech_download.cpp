#include <voice/speech_download.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/thread.h>
#include <models/growing_file_digest.h>
#include <models/hub.h>

#include "channel.h"

namespace quelvarn::voice {

namespace {

// A piece of the body, the end (an empty piece) or the reader's failure.
using Piece = std::variant<std::string, core::CoreError>;
// Pieces waiting for the disk; the reader waits when the disk falls behind.
constexpr std::size_t kQueuedPieces = 16;

bool is_set(CancelFlag const& cancel) {
    return cancel && cancel->load(std::memory_order_acquire);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[index]) != lower(b[index]))
            return false;
    }
    return true;
}

void read_download_body(std::shared_ptr<DownloadBody> const& body, Sender<Piece>& pieces) {
    for (;;) {
        std::string piece(kDownloadPieceBytes, '\0');
        auto got = body->read(std::span(piece.data(), piece.size()));
        if (!got) {
            pieces.send(std::move(got).error());
            return;
        }
        piece.resize(*got);
        bool const end = *got == 0;
        if (!pieces.send(std::move(piece)) || end)
            return;
    }
}

// The reader thread and its end of the channel; leaving the scope stops and joins the reader.
class BodyReader {
public:
    BodyReader(std::shared_ptr<DownloadBody> body, Receiver<Piece> pieces, core::Thread thread)
        : m_body(std::move(body))
        , m_pieces(std::move(pieces))
        , m_thread(std::move(thread)) {}
    ~BodyReader() {
        m_pieces.reset(); // a reader waiting to send gives up
        m_body->abort();  // a reader waiting on the network gives up
        if (m_thread.joinable())
            m_thread.join();
    }
    BodyReader(BodyReader const&) = delete;
    BodyReader& operator=(BodyReader const&) = delete;

    Receiver<Piece>& pieces() { return *m_pieces; }

private:
    std::shared_ptr<DownloadBody> m_body;
    std::optional<Receiver<Piece>> m_pieces;
    core::Thread m_thread;
};

// Deletes the part file unless told to keep it.
class PartFile {
public:
    explicit PartFile(std::filesystem::path path)
        : m_path(std::move(path)) {}
    ~PartFile() {
        if (m_remove) {
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
        }
    }
    PartFile(PartFile const&) = delete;
    PartFile& operator=(PartFile const&) = delete;
    std::filesystem::path const& path() const { return m_path; }
    void keep() { m_remove = false; }

private:
    std::filesystem::path m_path;
    bool m_remove = true;
};

VoiceError cancelled() {
    return VoiceError::of(VoiceReason::Cancelled);
}

// The bytes an earlier download of this model left in its part file short of the whole file; 0 for none.
std::uint64_t resumable_bytes(std::filesystem::path const& part, SpeechModel const& entry) {
    std::error_code error;
    auto const size = std::filesystem::file_size(part, error);
    return !error && size > 0 && size < entry.download_bytes ? size : 0;
}

// Steps from the first piece to the end of the body; the bytes the part file then holds. Every failure
// here leaves the part file to be deleted.
VoiceResult<std::uint64_t> receive_body(BodyReader& reader, int fd, models::GrowingFileDigest& digest,
                                        SpeechModel const& entry, std::uint64_t start, CancelFlag const& cancel,
                                        DownloadProgress const& progress, SpeechDownloadOptions const& options) {
    std::uint64_t received = start;
    auto const total = entry.download_bytes;
    auto last_data = std::chrono::steady_clock::now();
    for (;;) {
        std::optional<Piece> piece;
        auto outcome = reader.pieces().receive_for(options.wait_step, piece);
        if (outcome == ReceiveOutcome::Closed)
            return voice_fail(VoiceError::unreachable_host("the download ended unexpectedly"));
        if (outcome == ReceiveOutcome::TimedOut) {
            auto const quiet =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_data);
            if (quiet.count() > options.stall_limit.count() - 1)
                return voice_fail(VoiceError::unreachable_host(fmt::format(
                    "the download of {} stalled ({} s without data)", entry.id, options.stall_limit.count())));
        } else if (auto* failure = std::get_if<core::CoreError>(&*piece)) {
            return voice_fail(VoiceError::unreachable_host(fmt::format("the download stopped: {}", failure->text)));
        } else {
            auto const& data = std::get<std::string>(*piece);
            if (data.empty())
                return received;
            // A bad server or proxy must not fill the disk before the digest can tell.
            if (data.size() > total - received)
                return voice_fail(VoiceError::backend(
                    fmt::format("the download stopped: the server sent more than {} bytes", total)));
            if (auto written = core::write_all(fd, data); !written)
                return voice_fail(
                    VoiceError::audio(fmt::format("cannot write the download: {}", written.error().text)));
            received += data.size();
            digest.written(received);
            last_data = std::chrono::steady_clock::now();
            if (progress)
                progress(received, total);
        }
        if (is_set(cancel))
            return voice_fail(cancelled());
    }
}

} // namespace

VoiceResult<std::filesystem::path> download_speech_model_file(std::filesystem::path const& speech_dir,
                                                              SpeechModel const& entry, CancelFlag const& cancel,
                                                              DownloadProgress const& progress,
                                                              OpenDownload const& open,
                                                              SpeechDownloadOptions const& options) {
    auto const hub = options.hub_base ? *options.hub_base : models::hub_base_url();
    if (!hub.starts_with("https://") || !entry.download_url.starts_with(hub + "/"))
        return voice_fail(
            VoiceError::backend(fmt::format("refusing to download {} from {}", entry.id, entry.download_url)));
    std::error_code error;
    std::filesystem::create_directories(speech_dir, error);
    if (error)
        return voice_fail(
            VoiceError::audio(fmt::format("cannot create {}: {}", speech_dir.string(), core::os_error_text(error))));
    if (is_set(cancel))
        return voice_fail(cancelled());

    auto const part_path = speech_part_path(speech_dir, entry.id);
    auto opened = open(entry.download_url, resumable_bytes(part_path, entry));
    if (!opened)
        return voice_fail(
            VoiceError::unreachable_host(fmt::format("cannot reach {}: {}", entry.download_url, opened.error().text)));
    std::shared_ptr<DownloadBody> body = std::move(*opened);
    auto [sender, receiver] = make_channel<Piece>(kQueuedPieces);
    auto shared_sender = std::make_shared<Sender<Piece>>(std::move(sender));
    auto thread = core::spawn_named("quelvarn-speech-download",
                                    [body, shared_sender] { read_download_body(body, *shared_sender); });
    if (!thread) {
        body->abort();
        return voice_fail(VoiceError::backend(fmt::format("cannot start the download: {}", thread.error().text)));
    }
    BodyReader reader(body, std::move(receiver), std::move(*thread));

    // A server that honoured the range continues the part file; one that sent the whole file replaces it.
    auto const start = body->start();
    PartFile part(part_path);
    auto file = core::open_fd(part.path(), start > 0 ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file)
        return voice_fail(
            VoiceError::audio(fmt::format("cannot write {}: {}", part.path().string(), file.error().text)));
    if (is_set(cancel))
        return voice_fail(cancelled());
    // The digest pass reads the part file behind the writer, so that only its last pieces are left to
    // read once the body has ended, instead of the whole file a second time.
    models::GrowingFileDigest digest(part.path());
    digest.written(start);
    auto const received = TRY(receive_body(reader, file->get(), digest, entry, start, cancel, progress, options));
    if (received < entry.download_bytes) {
        part.keep(); // what arrived is good for a resume; only a whole file is checked against the digest
        return voice_fail(VoiceError::backend("the download ended unexpectedly"));
    }
    if (::fsync(file->get()) != 0)
        return voice_fail(
            VoiceError::audio(fmt::format("cannot finish writing the download: {}", core::last_os_error().text)));
    file->reset();

    auto computed = digest.finish();
    if (!computed) {
        part.keep();
        return voice_fail(VoiceError::audio(fmt::format("cannot read the download: {}", computed.error().text)));
    }
    if (!equal_ignoring_ascii_case(*computed, entry.sha256))
        return voice_fail(VoiceError::backend(
            fmt::format("the downloaded {} does not match its published checksum and was deleted (expected {}, got {})",
                        entry.id, entry.sha256, *computed)));
    auto const target = speech_model_path(speech_dir, entry.id);
    std::filesystem::rename(part.path(), target, error);
    if (error) {
        part.keep();
        return voice_fail(VoiceError::audio(
            fmt::format("cannot move the download into place: {} ({})", core::os_error_text(error), target.string())));
    }
    part.keep(); // renamed: nothing left to delete
    core::log_info("quelvarn_voice::download", "speech model installed",
                   {{"model", entry.id}, {"bytes", entry.download_bytes}});
    return target;
}

} // namespace quelvarn::voice
