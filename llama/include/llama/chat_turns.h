#pragma once
// The chat turns of the interface. A turn stores or cuts a conversation's messages (send, edit,
// regenerate), then its answer starts when the model is ready: the generation request is built from
// the stored conversation (fixed system prompt, the chat's options, the history cut to the loaded
// model's context) and one thread per answer streams it as `ai://chat` events to the given sink and
// stores it. At most one answer per conversation is in progress (the claim).
//
// send_message hands its turn to an answer thread and returns at once; edit_message and
// regenerate_answer run on the caller's thread. Either way a turn blocks on the database and may load
// a model. Answer threads belong to ChatTurns, which waits for the turns still being taken, cancels
// the answers still running when it ends and waits for them. The event sink must outlive the answers
// it is given to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>
#include <core/error.h>
#include <core/event_sink.h>
#include <core/json.h>
#include <llama/generation_options.h>
#include <llama/runtime.h>
#include <storage/database.h>
#include <storage/settings_store.h>

namespace quelvarn::llama {

// The fixed system prompt of chat answers.
extern std::string_view const kChatSystemPrompt;

// The options of a chat answer: the generation defaults, the chat system prompt and the user's
// thinking switch.
GenerationOptions chat_answer_options(bool thinking);

// The newest messages that fit the model's context beside the options' system text and the answer's
// allowance; a model that reports no context counts as kFallbackContextLength.
core::TrimmedHistory fit_history_to_context(std::vector<core::ChatMessage> messages, GenerationOptions const& options,
                                            ThinkingSupport thinking, std::uint32_t context_length);

struct AnswerStart {
    std::optional<std::string> request_id;     // set when an answer started
    std::optional<std::string> pending_reason; // a runtime.* key when none started
    std::size_t dropped_from_context = 0;
};

struct SendOutcome {
    core::ChatMessage message;
    core::Conversation conversation;
    AnswerStart answer;
};

// Receives a sent message's outcome, once, on a thread of the turn's; must not block.
using SendReply = std::function<void(core::Result<SendOutcome>)>;

struct RegenerateOutcome {
    std::int64_t removed = 0;
    AnswerStart answer;
};

core::OrderedJson send_outcome_to_json(SendOutcome const& outcome);
core::OrderedJson regenerate_outcome_to_json(RegenerateOutcome const& outcome);

// An answer still being written, from its start until its final event is out. `started`: its stream
// has opened, so it holds the server; before that it waits for the runtime (another generation).
struct RunningAnswer {
    std::string conversation_id;
    std::string request_id;
    bool started = false;
    bool operator==(RunningAnswer const&) const = default;
};

// {"conversation_id", "request_id", "started"}
core::OrderedJson running_answer_to_json(RunningAnswer const& answer);

// The conversations with an answer in progress and the requests of the answers still running.
struct ChatActivity;
class AnswerGate;
class AnswerThreads;
struct AnswerJob;

// Proof that its holder owns the answer slot of one conversation; the slot is freed when the claim
// is destroyed. Moved, never copied.
class ConversationClaim {
public:
    ConversationClaim(std::string conversation_id, std::shared_ptr<ChatActivity> activity);
    ConversationClaim(ConversationClaim&& other) noexcept = default;
    ConversationClaim& operator=(ConversationClaim&&) = delete;
    ConversationClaim(ConversationClaim const&) = delete;
    ConversationClaim& operator=(ConversationClaim const&) = delete;
    ~ConversationClaim();

    std::string const& conversation_id() const { return m_conversation_id; }

private:
    std::string m_conversation_id;
    std::shared_ptr<ChatActivity> m_activity;
};

class ChatTurns {
public:
    // The messages live in `database`; `settings` says whether answers think first.
    ChatTurns(SharedRuntime runtime, storage::SharedDatabase database, storage::SharedSettingsStore settings);
    ChatTurns(ChatTurns const&) = delete;
    ChatTurns& operator=(ChatTurns const&) = delete;
    // Cancels the answers still running and waits for them.
    ~ChatTurns();

    // The user's message stored (and the conversation named after it while it has a placeholder title), and
    // its answer started. Returns at once: the turn runs on the thread that then streams its answer,
    // which asks for the answer itself while another thread stores the message, so the request goes
    // out while the message is being stored. The answer is heard (events, its own storing) only once
    // the message is stored, and a message that cannot be stored leaves it unheard and stopped.
    // `reply` gets the outcome once the message is stored or the turn failed (on the caller's thread
    // when no thread could take the turn).
    void send_message(core::EventSink& events, std::string conversation_id, std::string content, SendReply reply);
    // The user message and everything after it replaced by the new text, then its answer started.
    [[nodiscard]] core::Result<SendOutcome> edit_message(core::EventSink& events, std::string const& message_id,
                                                         std::string_view content);
    // Everything after the last question removed, then its answer started again.
    [[nodiscard]] core::Result<RegenerateOutcome> regenerate_answer(core::EventSink& events,
                                                                    std::string const& conversation_id);

    // InvalidInput "an answer is still being written in this conversation; …" when the slot is taken.
    [[nodiscard]] core::Result<ConversationClaim> claim_conversation(std::string_view conversation_id);
    // Starts the answer thread when the runtime is ready (the claim moves into it), else releases the
    // claim and names the reason. Fails when the stored messages cannot be read or the thread cannot
    // start; the claim is released then too.
    [[nodiscard]] core::Result<AnswerStart> start_answer(core::EventSink& events, std::string const& conversation_id,
                                                         ConversationClaim claim);

    // Conversations whose answer is still being written.
    std::size_t answers_in_progress() const;
    // The answers still being written, so a page shown again can follow them.
    std::vector<RunningAnswer> running_answers() const;

private:
    // True when the hardware facts were measured for a load; otherwise refresh_hardware follows once
    // the answer is on its way.
    core::Result<bool> bring_runtime_up();
    void refresh_hardware();
    // The model that answers now, or the runtime.* key of the reason none can.
    std::expected<LoadedModel, std::string> ready_model();
    struct PreparedAnswer {
        std::shared_ptr<AnswerJob> job;
        AnswerStart start;
    };
    struct SendTurn;
    // The answer to `history` (the conversation as the answer sees it) on `model`, ready to run; it
    // is heard once `gate` opens, which hands it the conversation's claim.
    PreparedAnswer prepare_answer(core::EventSink& events, LoadedModel const& model, std::string const& conversation_id,
                                  std::vector<core::ChatMessage> history, std::shared_ptr<AnswerGate> gate);
    // Runs a prepared answer on a thread of its own.
    core::Result<AnswerStart> launch_answer(PreparedAnswer prepared);
    // On the send turn's thread: checks, asks for the answer, hands the storing on and streams the answer.
    void take_send_turn(std::shared_ptr<SendTurn> const& turn);
    // The checks and the answer ready to run; none when it cannot start (the turn says why). Fails
    // when the turn fails before anything is stored.
    core::Result<std::shared_ptr<AnswerJob>> ask_for_answer(SendTurn& turn);
    // Stores the turn's question, lets its answer be heard and replies.
    void store_sent_message(SendTurn& turn);

    SharedRuntime m_runtime;
    storage::SharedDatabase m_database;
    storage::SharedSettingsStore m_settings;
    std::shared_ptr<ChatActivity> m_activity;
    // Last: the answers end before what they use goes.
    std::unique_ptr<AnswerThreads> m_answers;
};

} // namespace quelvarn::llama
