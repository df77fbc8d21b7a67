#pragma once
// The terminal chat: one conversation kept in memory only, one line of standard input per message,
// answers streamed to standard output with their think blocks removed. Runs on the command line's
// thread; blocks on standard input between turns and on each generation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <llama/generation_records.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_chat(CliContext& context, std::vector<std::string> const& args);

// The printer of one turn: shows answer pieces as they come, without any <think>…</think> block
// (also one whose tags are split across pieces) and without the white space that opens a new answer;
// a continuation keeps its opening white space, which separates it from the part before. At most a
// tag's length minus one byte is held back between pieces.
enum class AnswerStart { New, Continuation };

class AnswerPrinter {
public:
    using Write = std::function<void(std::string_view)>;

    // `show` receives the visible text, `note` the thinking note (only when interactive).
    AnswerPrinter(bool interactive, Write show, Write note, AnswerStart start = AnswerStart::New);

    void on_event(llama::GenerationEvent const& event);
    // Ends the turn: text held back is shown unless a think block is still open.
    void finish();

    std::string const& visible_answer() const { return m_visible; }
    std::optional<llama::StopReason> stop_reason() const { return m_stop; }

private:
    void answer_piece(std::string_view piece);
    void show(std::string text);

    bool m_interactive;
    Write m_show;
    Write m_note;
    std::string m_pending;
    bool m_inside_think = false;
    bool m_started = false;
    bool m_noted_thinking = false;
    std::string m_visible;
    std::optional<llama::StopReason> m_stop;
};

} // namespace quelvarn::desktop::cli
