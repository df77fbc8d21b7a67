/*
 * Runs the command line's interactive chat. cli_chat picks the model: one the runtime already has
 * busy, otherwise the saved selection, which it starts. A ChatSession then reads standard input
 * line by line; a one-word line starting with '/' is a command, and any other non-blank line is a
 * turn. A turn appends the question, trims the history to the model's context and streams the
 * answer through an AnswerPrinter that hides <think> sections and leading white space. The
 * question and its visible answer are kept only when that answer is non-empty. The history lives
 * only in memory, and the model is released however the session ends.
 */
#include <desktop/cli/chat_family.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include <core/chat.h>
#include <core/text.h>
#include <llama/chat_turns.h>
#include <llama/runtime.h>
#include <storage/settings.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>

namespace quelvarn::desktop::cli {

namespace {

// Every message carries this conversation id. Request ids are "cli-chat-" followed by the turn
// counter, so they do not repeat within one session.
constexpr std::string_view kConversationId = "cli-chat";
// /more sends this as a user turn. turn recognises a continuation by exact comparison with it
// while an answer is cut off, so typing the same text by hand behaves like /more.
constexpr std::string_view kContinuePrompt =
    "Continue your previous answer exactly where it stopped, without repeating anything.";

constexpr std::string_view kHelp = "Commands:\n/help   this list\n/new    start a new conversation; the earlier "
                                   "messages are forgotten\n/more   continue an answer that was cut off at the length "
                                   "limit\n/exit   end the chat (also /quit, or Ctrl-D)\n";

// Everything from the first character that is not white space; empty when there is none.
std::string without_leading_white_space(std::string const& text) {
    // `trimmed` is a view into `text`, so its offset is where the first visible character sits;
    // only leading white space is removed and trailing white space stays.
    auto trimmed = core::trim_white_space(text);
    if (trimmed.empty())
        return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// One line of standard input with its line feed; none at the end of input.
core::Result<std::optional<std::string>> read_line() {
    // getline allocates the buffer itself; it is freed on every path, including at end of input.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // errno is cleared before getline and saved before free runs, so any error text reported below
    // comes from getline.
    errno = 0;
    auto length = ::getline(&buffer, &capacity, stdin);
    std::optional<std::string> line;
    if (length >= 0)
        line = std::string(buffer, static_cast<std::size_t>(length));
    int const error = errno;
    std::free(buffer);
    // A negative length without a stream error is end of input, which returns no line rather than
    // a failure.
    if (!line && std::ferror(stdin))
        return core::fail(core::CoreError::io(fmt::format("cannot read stdin: {}", core::os_error_text(error))));
    // The line keeps its line feed. Invalid UTF-8 ends the chat as an I/O failure.
    if (line && !core::is_valid_utf8(*line))
        return core::fail(core::CoreError::io("cannot read stdin: stream did not contain valid UTF-8"));
    return line;
}

// The model that the window chose, loaded unless one is already running or loading.
core::Result<std::string> chat_model(CliContext& context) {
    // A model that is already running or loading is used as it is, whatever the settings select.
    if (auto busy = llama::busy_model_id(context.runtime->runtime_status()))
        return *busy;
    auto settings = TRY(context.settings->load());
    if (!settings.selected_model_id)
        return core::fail(core::CoreError::invalid_input(
            "no model is chosen yet; start with: quelvarn-desktop chat --model <model-id>"));
    TRY_VOID(context.runtime->start_model(*settings.selected_model_id, false));
    return *settings.selected_model_id;
}

// Between turns, m_conversation holds only completed question-and-answer pairs: turn pushes the
// question for the generation and pops it again afterwards.
class ChatSession {
public:
    ChatSession(llama::InferenceRuntime& runtime, std::string model_id, bool interactive)
        : m_runtime(runtime)
        , m_model_id(std::move(model_id))
        , m_interactive(interactive) {}

    // Until /exit, /quit or the end of input; a failure ends the chat.
    core::Status run() {
        for (;;) {
            // Nobody reads the answers any more.
            if (standard_output_failure() != 0)
                return {};
            // The prompt is printed only when input is a terminal, so piped output contains just
            // the answers and notes.
            if (m_interactive)
                print_and_flush("\n> ");
            auto line = TRY(read_line());
            if (!line)
                return {};
            // Input is trimmed on both sides, and blank lines are skipped without a turn.
            auto const text = std::string(core::trim_white_space(*line));
            if (text.empty())
                continue;
            // Only a one-word line starting with '/' is a command; "/new please" or "/ what" is
            // sent to the model as a question.
            if (text.front() == '/' && core::split_words(text).size() == 1) {
                if (text == "/exit" || text == "/quit")
                    return {};
                // A failed turn started by /more ends the chat, like any other failed turn.
                TRY_VOID(command(text));
                continue;
            }
            TRY_VOID(turn(text));
        }
    }

private:
    core::Status command(std::string const& word) {
        if (word == "/help") {
            print_and_flush(kHelp);
        } else if (word == "/new") {
            // Clearing the cut-off flag means a /more right after /new has nothing to continue.
            m_conversation.clear();
            m_cut_off = false;
            print_and_flush("(A new conversation: the earlier messages are forgotten.)\n");
        } else if (word == "/more") {
            if (m_cut_off)
                return turn(std::string(kContinuePrompt));
            print_and_flush("(Nothing to continue: the last answer was not cut off.)\n");
        } else {
            print_and_flush(fmt::format("(Unknown command {}. Type /help for the commands.)\n", word));
        }
        return {};
    }

    // Trims the conversation to the model's context; true when older messages were left out.
    bool fit_to_context(llama::GenerationOptions const& options) {
        // Thinking support and context length are read only from a Ready status; in any other
        // status they stay Unknown and 0.
        auto status = m_runtime.runtime_status();
        auto thinking = llama::ThinkingSupport::Unknown;
        std::uint32_t context_length = 0;
        if (auto const* ready = std::get_if<llama::runtime_state::Ready>(&status)) {
            thinking = ready->model.thinking;
            context_length = ready->model.context_length;
        }
        auto trimmed = llama::fit_history_to_context(m_conversation, options, thinking, context_length);
        if (trimmed.dropped == 0)
            return false;
        // A conversation never starts with an answer whose question was left out.
        auto& kept = trimmed.kept;
        // Leading answers are dropped while at least two messages remain: kept [A, U, A, U]
        // becomes [U, A, U].
        while (kept.size() >= 2 && kept.front().role == core::Role::Assistant)
            kept.erase(kept.begin());
        m_conversation = std::move(kept);
        return true;
    }

    core::Status turn(std::string const& text) {
        // Because m_cut_off is checked, the continue prompt typed when nothing was cut off is an
        // ordinary question.
        bool const continuation = m_cut_off && text == kContinuePrompt;
        ++m_turns;
        auto user = TRY(core::new_chat_message(std::string(kConversationId), core::Role::User, text, 0));
        m_conversation.push_back(user);
        // A copy of the untrimmed history is saved only for a continuation, so it can be put back
        // if trimming removed the answer being continued.
        auto const before = continuation ? std::optional(m_conversation) : std::nullopt;
        // The generation's own defaults, without a system prompt.
        llama::GenerationOptions const options{};
        bool const left_out = fit_to_context(options);
        // A continuation needs the cut-off answer right before the prompt. When trimming removed
        // it, the saved history is restored without the prompt and the cut-off flag is cleared.
        if (continuation &&
            (m_conversation.size() < 2 || m_conversation[m_conversation.size() - 2].role != core::Role::Assistant)) {
            m_conversation = *before;
            m_conversation.pop_back();
            print_and_flush("(This answer is too long to continue within what the model can hold at once. Ask a "
                            "narrower question, or /new to start over.)\n");
            m_cut_off = false;
            return {};
        }
        if (left_out)
            print_and_flush("(Older messages were left out to fit the model's memory.)\n");

        // A continuation is marked as already started, so its leading white space is kept where it
        // joins the earlier answer.
        AnswerPrinter printer(m_interactive, print_and_flush, note_and_flush,
                              continuation ? AnswerStart::Continuation : AnswerStart::New);
        auto request_id = fmt::format("cli-chat-{}", m_turns);
        llama::GenerationRequest request{request_id, m_model_id, m_conversation, options};
        auto generated = m_runtime.generate(
            std::move(request),
            cancel_when_output_fails(m_runtime, std::move(request_id),
                                     [&printer](llama::GenerationEvent const& event) { printer.on_event(event); }));
        // finish releases text held back as a possible tag start before the closing line feed is
        // printed.
        printer.finish();
        print_and_flush("\n");
        // The question pushed above is removed whatever the outcome; keep_answer adds it back
        // together with its answer.
        m_conversation.pop_back();
        if (!generated) {
            auto const& error = generated.error();
            // Only a context overflow keeps the chat going; any other generation error ends it.
            if (error.error_case != core::ErrorCase::ContextOverflow)
                return core::fail(error);
            print_and_flush(fmt::format("(This message does not fit the model's memory, even with the older "
                                        "messages left out: {}. Send a shorter one, or /new to start over.)\n",
                                        error.display()));
            return {};
        }
        // When nothing visible was answered, the history stays as it was before the turn.
        if (!keep_answer(continuation, std::move(user), printer.visible_answer()))
            return {};
        // The flag is set only when the generation stopped at MaxTokens; any other stop reason, or
        // none, clears it.
        m_cut_off = printer.stop_reason() == llama::StopReason::MaxTokens;
        if (m_cut_off)
            print_and_flush("(The answer was cut off at the length limit. Type /more to continue it.)\n");
        return {};
    }

    // False when the turn is dropped because nothing visible was answered.
    bool keep_answer(bool continuation, core::ChatMessage user, std::string const& answer) {
        // A continuation appends to the previous answer instead of adding a pair, so the history
        // holds one long answer and the continue prompt is not kept.
        if (continuation) {
            m_conversation.back().content += answer;
            return true;
        }
        // Any failure to build the answer message drops the whole turn, question included, and
        // clears the cut-off flag.
        auto assistant = core::new_chat_message(std::string(kConversationId), core::Role::Assistant,
                                                core::trim_white_space(answer), 0);
        if (!assistant) {
            print_and_flush("(The model returned no visible answer, so this turn was not kept. Try asking again.)\n");
            m_cut_off = false;
            return false;
        }
        m_conversation.push_back(std::move(user));
        m_conversation.push_back(std::move(*assistant));
        return true;
    }

    llama::InferenceRuntime& m_runtime;
    std::string m_model_id;
    bool m_interactive;
    std::vector<core::ChatMessage> m_conversation;
    std::uint32_t m_turns = 0;
    bool m_cut_off = false;
};

} // namespace

// A continuation counts as already started, so show passes its leading white space through.
AnswerPrinter::AnswerPrinter(bool interactive, Write show, Write note, AnswerStart start)
    : m_interactive(interactive)
    , m_show(std::move(show))
    , m_note(std::move(note))
    , m_started(start == AnswerStart::Continuation) {}

// Tokens go through the think-tag filter, reasoning events print a single note and only on a
// terminal, and the stop reason is stored for turn to read.
void AnswerPrinter::on_event(llama::GenerationEvent const& event) {
    if (auto const* token = std::get_if<llama::generation_event::Token>(&event.body)) {
        answer_piece(token->text);
    } else if (std::holds_alternative<llama::generation_event::Reasoning>(event.body)) {
        if (m_interactive && !std::exchange(m_noted_thinking, true))
            m_note("(the model is thinking…)\n");
    } else if (auto const* stop = std::get_if<llama::generation_event::Stop>(&event.body)) {
        m_stop = stop->reason;
    }
}

// Text inside <think>...</think> is dropped, even when a tag is split across pieces. With pieces
// "Hi <thi" and "nk>x</think> ok", the first call shows "Hi " and holds "<thi". The second call
// finds "<think>", drops "x", finds "</think>" and shows " ok".
void AnswerPrinter::answer_piece(std::string_view piece) {
    m_pending += piece;
    std::string output;
    for (;;) {
        std::string_view const tag = m_inside_think ? "</think>" : "<think>";
        auto const at = m_pending.find(tag);
        if (at == std::string::npos)
            break;
        if (!m_inside_think)
            output += m_pending.substr(0, at);
        m_pending.erase(0, at + tag.size());
        m_inside_think = !m_inside_think;
    }
    // The start of a tag at the very end waits for the next piece.
    std::string_view const tag = m_inside_think ? "</think>" : "<think>";
    std::size_t held = 0;
    // Prefixes are tried from one character shorter than the tag down to one, and the loop stops
    // at the first match, so the longest partial tag is held.
    for (std::size_t length = tag.size() - 1; length >= 1 && held == 0; --length)
        if (std::string_view(m_pending).ends_with(tag.substr(0, length)))
            held = length;
    auto const released = m_pending.size() - held;
    // Inside a think section the released text is discarded rather than shown.
    if (!m_inside_think)
        output += m_pending.substr(0, released);
    m_pending.erase(0, released);
    show(std::move(output));
}

// Text held back as a possible tag start is shown as ordinary text at the end, unless the answer
// ended inside a think section, where it is dropped.
void AnswerPrinter::finish() {
    if (!m_inside_think)
        show(std::exchange(m_pending, {}));
    m_pending.clear();
}

// Leading white space is stripped until the first visible character; a piece made only of white
// space is dropped and leaves the answer unstarted. m_visible collects exactly what was shown, and
// that is what turn keeps.
void AnswerPrinter::show(std::string text) {
    if (!m_started) {
        text = without_leading_white_space(text);
        m_started = !text.empty();
    }
    if (text.empty())
        return;
    m_show(text);
    m_visible += text;
}

core::Result<std::string> cli_chat(CliContext& context, std::vector<std::string> const& args) {
    // Any positional argument is a usage error: "chat hi" fails and quotes "hi".
    if (!args.empty())
        return core::fail(usage_failure(
            fmt::format("chat takes no arguments but --model <model-id>, got {}", core::excerpt(args[0]))));
    auto model_id = TRY(chat_model(context));
    // Terminal input gets the greeting, the prompts and the thinking note; piped input gets only
    // the answers and notes.
    bool const interactive = ::isatty(STDIN_FILENO) == 1;
    if (interactive)
        print_and_flush(fmt::format("Chat with {}. The conversation is kept in memory only and is not written to "
                                    "disk.\nType /help for the commands. End with /exit or Ctrl-D.\n",
                                    model_id));
    auto ended = ChatSession(*context.runtime, model_id, interactive).run();
    (void)context.runtime->release_model();
    if (!ended)
        return core::fail(ended.error());
    // Success returns empty text because the answers have already been printed.
    return std::string();
}

} // namespace quelvarn::desktop::cli
