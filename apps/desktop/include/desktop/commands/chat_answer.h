#pragma once
// The answer machinery the chat turn commands share: at most one answer per conversation (the
// claim), the decision whether an answer can start, the generation request built from the stored
// conversation, and one unnamed thread per answer that streams it to the page as `ai://chat`
// events and stores it. The command bodies call in from the blocking pool; the answer thread never
// blocks them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <core/chat.h>
#include <core/error.h>
#include <core/json.h>
#include <llama/generation_records.h>
#include <platform/app_handle.h>

namespace quelvarn::desktop::state {
struct AppState;
struct BusyConversations;
} // namespace quelvarn::desktop::state

namespace quelvarn::desktop::commands {

// Proof that its holder owns the answer slot of one conversation; the slot is freed when the claim
// is destroyed. Moved, never copied.
class ConversationClaim {
public:
    ConversationClaim(std::string conversation_id, std::shared_ptr<state::BusyConversations> busy);
    ConversationClaim(ConversationClaim&& other) noexcept = default;
    ConversationClaim& operator=(ConversationClaim&&) = delete;
    ConversationClaim(ConversationClaim const&) = delete;
    ConversationClaim& operator=(ConversationClaim const&) = delete;
    ~ConversationClaim();

    std::string const& conversation_id() const { return m_conversation_id; }

private:
    std::string m_conversation_id;
    std::shared_ptr<state::BusyConversations> m_busy;
};

// InvalidInput "an answer is still being written in this conversation; …" when the slot is taken.
[[nodiscard]] core::Result<ConversationClaim> claim_conversation(state::AppState& state,
                                                                 std::string_view conversation_id);

struct AnswerStart {
    std::optional<std::string> request_id;     // set when an answer started
    std::optional<std::string> pending_reason; // a runtime.* key when none started
    std::size_t dropped_from_context = 0;
};

// The fixed system prompt of chat answers.
extern std::string_view const kChatSystemPrompt;

// Starts the answer thread when the runtime is ready (the claim moves into it), else releases the
// claim and names the reason. Fails when the stored messages cannot be read or the thread cannot
// start; the claim is released then too. `app` must outlive the answer thread (it lives as long as
// the process).
[[nodiscard]] core::Result<AnswerStart> start_answer(platform::AppHandle& app, state::AppState& state,
                                                     std::string const& conversation_id, ConversationClaim claim);

// 32 lower-case hexadecimal digits: the nanosecond clock with the process id XORed into its upper half.
std::string new_request_id();

// `ai://chat` payloads.
core::OrderedJson chat_event_json(std::string_view kind, std::string_view conversation_id, std::string_view request_id);
core::OrderedJson chat_finished_json(std::string_view conversation_id, std::string_view request_id,
                                     core::ChatMessage const& message, llama::StopReason reason,
                                     llama::GenerationStats const& stats);
core::OrderedJson chat_failed_json(std::string_view conversation_id, std::string_view request_id, std::string_view code,
                                   std::string_view message);

inline constexpr std::string_view kChatEvent = "ai://chat";

} // namespace quelvarn::desktop::commands
