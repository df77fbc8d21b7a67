/*
 * Streams a chat completion from the local backend and turns the server-sent lines into generation
 * events and final stats. stream_chat_completion posts the body and routes the transfer's header
 * and body callbacks into a StreamState. That state moves from awaiting the answer to streaming,
 * or to collecting an error body, and finally to ended. Bytes are split into lines, and each data
 * payload is read as a chunk whose reasoning and content pieces are emitted as they arrive. Once
 * the transfer returns, the phase reached, any recorded failure and the cancel flag decide between
 * stats and an error.
 */
#include <llama/chat_completion.h>

#include <chrono>
#include <limits>

#include <core/log.h>
#include <core/text.h>
#include <net/local_request.h>

#include "backend_request.h"
#include "log_targets.h"
#include "stream_chunk.h"

namespace quelvarn::llama {

namespace {

// Cap on the error body that is kept; a longer body is dropped entirely, and the error is then
// described without it.
constexpr std::size_t kMaxErrorBody = 16384;

using Clock = std::chrono::steady_clock;

std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    // A negative difference becomes 0, so the cast to unsigned cannot wrap.
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// What one transfer has seen so far. The request calls back into it on the calling thread.
class StreamState {
public:
    // Holds references to the request id, the cancel flag and the sink, so the state must not
    // outlive the caller's arguments; here it lives only within stream_chat_completion.
    StreamState(GenerationRequest const& request, CancelFlag const& cancel, GenerationEventSink const& on_event)
        : m_request_id(request.request_id)
        , m_cancel(cancel)
        , m_on_event(on_event) {}

    enum class Phase { AwaitingAnswer, Streaming, ErrorBody, Ended };

    Phase phase() const { return m_phase; }
    bool cancel_raised() const { return m_cancel && m_cancel->load(); }
    std::optional<core::CoreError> const& failure() const { return m_failure; }

    // The status line's answer is known once the headers end; a 1xx answer is not final.
    void headers_ended(long status) {
        // Recorded before any check, so take_bytes can apply the latest status if body bytes
        // arrive while the phase is still undecided.
        m_seen_status = status;
        if (m_phase != Phase::AwaitingAnswer)
            return;
        if (status >= 100 && status < 200)
            return;
        m_status = status;
        // Any final status other than 200, e.g. 400 or 503, makes the body an error to collect
        // instead of a stream.
        if (status != 200) {
            m_phase = Phase::ErrorBody;
            return;
        }
        m_phase = Phase::Streaming;
        // Only the AwaitingAnswer phase reaches this point, so Started is emitted once;
        // first_token_ms and total_ms are measured from the time taken right after it.
        emit(GenerationEvent::started(m_request_id));
        m_stream_start = Clock::now();
    }

    // False stops the transfer.
    bool take_bytes(std::string_view bytes) {
        if (m_phase == Phase::AwaitingAnswer)
            headers_ended(m_seen_status);
        if (m_phase == Phase::ErrorBody) {
            // For example, 16000 bytes held plus 500 arriving exceeds 16384: the flag is set and
            // the transfer stops, and error_answer then describes the error from the status alone.
            if (m_error_body.size() + bytes.size() > kMaxErrorBody) {
                m_error_body_too_long = true;
                return false;
            }
            m_error_body.append(bytes);
            return true;
        }
        // In the Ended phase, returning false stops the transfer once [DONE], a failure or a
        // cancellation has been seen.
        if (m_phase != Phase::Streaming)
            return false;
        m_pending.append(bytes);
        std::size_t start = 0;
        // Only complete lines are taken. Text after the last line feed stays pending for the next
        // call: from "data: {...}\ndata: {", the tail "data: {" is kept.
        for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n', start)) {
            bool const go_on = take_line(std::string_view(m_pending).substr(start, end - start));
            start = end + 1;
            if (!go_on) {
                // Once a line ends the stream, any later lines already buffered are discarded.
                m_pending.clear();
                return false;
            }
        }
        m_pending.erase(0, start);
        return true;
    }

    // A last line without its line feed is still a line.
    void take_rest() {
        // Only while streaming; leftover text after the stream has ended or failed is ignored.
        if (m_phase == Phase::Streaming && !m_pending.empty()) {
            std::string rest = std::move(m_pending);
            take_line(rest);
        }
    }

    void end_cancelled() {
        m_phase = Phase::Ended;
        m_stop = StopReason::Cancelled;
    }

    core::CoreError error_answer() const {
        // A body cut off at the cap is not parsed at all, so only the status remains in the
        // message.
        auto body = m_error_body_too_long ? std::string_view() : std::string_view(m_error_body);
        return describe_backend_error(true, static_cast<std::uint16_t>(m_status), body);
    }
    void forget_error_body() { m_error_body.clear(); }

    GenerationStats finish() {
        // Every successful ending emits a Stop event with the reason recorded so far, before the
        // stats are computed.
        emit(GenerationEvent::stop(m_request_id, m_stop));
        auto const now = Clock::now();
        GenerationStats stats;
        // The stream start is set only after a 200, so without it total_ms and first_token_ms keep
        // their defaults.
        if (m_stream_start) {
            stats.total_ms = millis_between(*m_stream_start, now);
            if (m_first_piece)
                stats.first_token_ms = millis_between(*m_stream_start, *m_first_piece);
        }
        stats.prompt_tokens = m_prompt_tokens;
        // The server's reported completion count takes precedence; otherwise the counted pieces
        // are used, which include reasoning pieces as well as content.
        stats.completion_tokens = m_reported_completion.value_or(m_pieces);
        return stats;
    }

private:
    // False ends the stream: normally, by cancellation or with a failure.
    bool take_line(std::string_view line) {
        // Validity is computed first, but a raised cancel flag takes precedence: even an invalid
        // line ends the stream as cancelled rather than failed.
        bool const valid = core::is_valid_utf8(line);
        if (cancel_raised()) {
            end_cancelled();
            return false;
        }
        if (!valid)
            return fail(
                core::CoreError::runtime("the stream from the backend broke: stream did not contain valid UTF-8"));
        // Handles CRLF line endings.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Lines that are not data, such as comments, event lines or blank lines, are skipped
        // without ending the stream.
        if (!line.starts_with("data:"))
            return true;
        auto payload = core::trim_white_space(line.substr(5));
        if (payload.empty())
            return true;
        if (payload == "[DONE]") {
            m_phase = Phase::Ended;
            return false;
        }
        // An error object sent inside the stream has no HTTP status of its own.
        if (payload.starts_with(R"({"error")"))
            return fail(describe_backend_error(false, 0, payload));
        auto chunk = read_stream_chunk(payload);
        // An unreadable chunk is logged and skipped; it does not end the stream.
        if (!chunk) {
            core::log_warn(kClientLog, "skipping an unreadable stream chunk", {{"error", chunk.error().text}});
            return true;
        }
        take_chunk(*chunk);
        return true;
    }

    void take_chunk(StreamChunk const& chunk) {
        if (chunk.usage) {
            if (chunk.usage->prompt_tokens)
                m_prompt_tokens = *chunk.usage->prompt_tokens;
            if (chunk.usage->completion_tokens)
                m_reported_completion = *chunk.usage->completion_tokens;
        }
        for (auto const& choice : chunk.choices) {
            if (choice.reasoning_content && !choice.reasoning_content->empty()) {
                count_piece();
                emit(GenerationEvent::reasoning(m_request_id, *choice.reasoning_content));
            }
            if (choice.content && !choice.content->empty()) {
                count_piece();
                emit(GenerationEvent::token(m_request_id, *choice.content));
            }
            if (choice.finish_reason) {
                auto const& reason = *choice.finish_reason;
                // "length" maps to MaxTokens and "abort" to Cancelled; any other reason, e.g.
                // "stop", maps to EndOfTurn. The last choice that carries a reason wins.
                m_stop = reason == "length"  ? StopReason::MaxTokens
                         : reason == "abort" ? StopReason::Cancelled
                                             : StopReason::EndOfTurn;
            }
        }
    }

    void count_piece() {
        if (!m_first_piece)
            m_first_piece = Clock::now();
        // Saturates at the uint32 maximum instead of wrapping to 0.
        if (m_pieces < std::numeric_limits<std::uint32_t>::max())
            ++m_pieces;
    }

    bool fail(core::CoreError error) {
        m_failure = std::move(error);
        m_phase = Phase::Ended;
        return false;
    }

    void emit(GenerationEvent const& event) {
        // The sink may be empty, in which case events are dropped.
        if (m_on_event)
            m_on_event(event);
    }

    std::string const& m_request_id;
    CancelFlag const& m_cancel;
    GenerationEventSink const& m_on_event;
    Phase m_phase = Phase::AwaitingAnswer;
    long m_seen_status = 0; // of the last response whose headers ended
    long m_status = 0;
    std::string m_error_body;
    bool m_error_body_too_long = false;
    std::string m_pending;
    std::optional<Clock::time_point> m_stream_start;
    std::optional<Clock::time_point> m_first_piece;
    std::uint32_t m_pieces = 0;
    std::uint32_t m_prompt_tokens = 0;
    // Set only when a usage block reports a completion count.
    std::optional<std::uint32_t> m_reported_completion;
    StopReason m_stop = StopReason::EndOfTurn;
    std::optional<core::CoreError> m_failure;
};

} // namespace

core::Result<GenerationStats> stream_chat_completion(BackendClient const& client, GenerationRequest const& request,
                                                     CancelFlag const& cancel, GenerationEventSink const& on_event) {
    auto const body = chat_request_body(request);
    // "Expect:" keeps the client from waiting for a 100-continue on a long conversation.
    auto local = backend_request(client, "/v1/chat/completions", {"content-type: application/json", "Expect:"});
    local.post_body = body;
    local.receive_buffer_bytes = 8192;
    StreamState state(request, cancel, on_event);
    net::LocalHandlers handlers{
        .on_headers_end = [&](long status) { state.headers_ended(status); },
        .on_body = [&](std::string_view bytes) { return state.take_bytes(bytes); },
        // Also asked while the server has not sent a byte, so a stalled server cannot hold the caller.
        .should_stop = [&] { return state.cancel_raised(); },
    };
    auto performed = net::perform_local_request(local, handlers);
    if (!performed)
        return core::fail(core::CoreError::runtime("the backend refused the request: " + performed.error().text));
    auto const& outcome = *performed;

    // A failure recorded by a line is checked first, because that line's false return also stops
    // the transfer, and the outcome would otherwise report a bare transfer failure.
    if (state.failure())
        return core::fail(*state.failure());

    using Phase = StreamState::Phase;
    // A transfer stopped for the raised flag ends as cancelled, before or during the stream.
    bool const stopped_by_cancel = outcome.failure && state.cancel_raised();
    switch (state.phase()) {
    case Phase::Ended:
        return state.finish();
    case Phase::AwaitingAnswer:
        // No body bytes arrived: a cancel raised before the answer still ends as a cancelled
        // stream with stats, not as an error.
        if (stopped_by_cancel) {
            state.end_cancelled();
            return state.finish();
        }
        if (outcome.failure)
            return core::fail(core::CoreError::runtime("the backend refused the request: " + *outcome.failure));
        // An answer without a body: its status is all there is.
        state.headers_ended(outcome.status);
        if (state.phase() == Phase::ErrorBody)
            return core::fail(state.error_answer());
        return state.finish();
    case Phase::ErrorBody:
        // If the transfer broke partway through the error body, the partial body is discarded and
        // the error is described from the status alone.
        if (outcome.failure)
            state.forget_error_body();
        return core::fail(state.error_answer());
    case Phase::Streaming:
        if (stopped_by_cancel) {
            state.end_cancelled();
            return state.finish();
        }
        if (outcome.failure)
            return core::fail(core::CoreError::runtime("the stream from the backend broke: " + *outcome.failure));
        // Takes a final line that arrived without its line feed; that line can itself record a
        // failure, which is checked next.
        state.take_rest();
        if (state.failure())
            return core::fail(*state.failure());
        return state.finish();
    }
    // Reached only if the phase holds none of the four listed values.
    return state.finish();
}

} // namespace quelvarn::llama
