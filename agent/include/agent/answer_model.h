#pragma once
// What a question run needs of the loaded model: make sure one runs, name it, and run one generation
// that streams its pieces. The program supplies it over the inference runtime; tests supply a fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/chat.h>
#include <core/error.h>

namespace quelvarn::agent {

// The sampling of an answer; every option not named here stays unset, and the model's side holds
// the values to its own ranges.
struct AnswerOptions {
    float temperature = 0.7F;
    float top_p = 0.95F;
    float repeat_penalty = 1.1F;
    std::uint32_t max_tokens = 700;

    bool operator==(AnswerOptions const&) const = default;
};

struct AnswerRequest {
    std::string request_id;
    std::string model_id;      // the model expected to answer; "" when none was reported
    core::ChatMessage message; // the one user message, holding the prompt
    AnswerOptions options;
};

struct AnswerPiece {
    enum class Kind { Answer, Reasoning };
    Kind kind = Kind::Answer;
    std::string text;
};

// Called on the generating thread, in order.
using AnswerPieceSink = std::function<void(AnswerPiece const&)>;

// Any thread; the calls block. A run holds no lock of its own while it calls these.
class AnswerModel {
public:
    virtual ~AnswerModel() = default;

    // Loads the selected model when none runs; a failure (nothing selected included) means no model.
    [[nodiscard]] virtual core::Status ensure_model_loaded() = 0;
    // The model reported as ready or loading; nothing otherwise. Never waits for a load.
    virtual std::optional<std::string> active_model_id() = 0;
    // One generation to its own end (it is not stopped by the agent's stop flag). A prompt the model
    // refuses as too long for its context fails with the case ContextOverflow.
    [[nodiscard]] virtual core::Status generate(AnswerRequest const& request, AnswerPieceSink const& on_piece) = 0;
    // The context, in tokens, of the model that answers; nothing when no model is ready.
    virtual std::optional<std::uint32_t> context_length() = 0;
    // The tokens that model makes of `text`: counted by its own tokenizer, or estimated when it
    // cannot count.
    virtual std::uint32_t count_tokens(std::string_view text) = 0;
};

// Runs the generation and keeps the answer pieces only (reasoning is dropped), joined and trimmed of
// white space at both ends. The generation's failure is returned as it came.
[[nodiscard]] core::Result<std::string> collect_answer_text(AnswerModel& model, AnswerRequest const& request);

} // namespace quelvarn::agent
