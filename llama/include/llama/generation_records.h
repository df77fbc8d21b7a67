#pragma once
// The records every generation passes between its caller, the runtime's generate and the streaming
// client: the request, the events a running generation reports, why it stopped and what it measured.
// Plain values; any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <core/chat.h>
#include <llama/generation_options.h>

namespace quelvarn::llama {

enum class StopReason : std::uint8_t { EndOfTurn = 0, MaxTokens = 1, Cancelled = 2, StopSequence = 3 };

// "end_of_turn", "max_tokens", "cancelled", "stop_sequence"
std::string_view stop_reason_name(StopReason reason);
std::optional<StopReason> stop_reason_from_name(std::string_view name);

struct GenerationRequest {
    std::string request_id;
    std::string model_id;                    // the model the caller expects to be loaded
    std::vector<core::ChatMessage> messages; // only role and content are sent
    GenerationOptions options;
};

namespace generation_event {
struct Started {
    bool operator==(Started const&) const = default;
};
struct Token {
    std::string text;
    bool operator==(Token const&) const = default;
};
struct Reasoning {
    std::string text;
    bool operator==(Reasoning const&) const = default;
};
struct Stop {
    StopReason reason = StopReason::EndOfTurn;
    bool operator==(Stop const&) const = default;
};
struct Failed {
    std::string code;    // the interface code
    std::string message; // the failure's full text, kind prefix included
    bool operator==(Failed const&) const = default;
};
} // namespace generation_event

struct GenerationEvent {
    using Body = std::variant<generation_event::Started, generation_event::Token, generation_event::Reasoning,
                              generation_event::Stop, generation_event::Failed>;
    std::string request_id;
    Body body;

    static GenerationEvent started(std::string id) { return {std::move(id), generation_event::Started{}}; }
    static GenerationEvent token(std::string id, std::string text) {
        return {std::move(id), generation_event::Token{std::move(text)}};
    }
    static GenerationEvent reasoning(std::string id, std::string text) {
        return {std::move(id), generation_event::Reasoning{std::move(text)}};
    }
    static GenerationEvent stop(std::string id, StopReason reason) {
        return {std::move(id), generation_event::Stop{reason}};
    }
    static GenerationEvent failed(std::string id, std::string code, std::string message) {
        return {std::move(id), generation_event::Failed{std::move(code), std::move(message)}};
    }
    bool operator==(GenerationEvent const&) const = default;
};

// Called on the generating thread, in order.
using GenerationEventSink = std::function<void(GenerationEvent const&)>;

// Shared by the cancel registry, the generation and the streaming client; raised from any thread.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A caller's own record of a cancel, asked on the generating thread; any thread may change what it reads.
using CancelCheck = std::function<bool()>;

// The measurement of one completion.
struct GenerationStats {
    std::uint64_t first_token_ms = 0; // 0 when no piece came
    std::uint64_t total_ms = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    bool operator==(GenerationStats const&) const = default;
};

// Completion tokens per second of the writing itself (the wait for the first piece left out); none
// when that time is zero or nothing came.
std::optional<double> tokens_per_second(GenerationStats const& stats);

} // namespace quelvarn::llama
