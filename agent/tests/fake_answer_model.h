#pragma once
// A model for the agent's tests: scripted pieces or a failure, an optional hold inside the
// generation, a context with a refusal of prompts too long for it, and a record of every request.
// Tokens are counted one per four bytes.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <agent/answer_model.h>

namespace quelvarn::agent_test {

class FakeAnswerModel : public agent::AnswerModel {
public:
    // What the runtime would report.
    bool loads = true;
    std::optional<std::string> active = "tiny";
    // What one generation streams, or how it fails (after streaming).
    std::vector<agent::AnswerPiece> pieces = {{agent::AnswerPiece::Kind::Answer, "  The answer.  "}};
    std::optional<core::CoreError> failure;
    // Runs inside each generation before it streams, e.g. to hold it.
    std::function<void()> during;
    // What context_length reports.
    std::optional<std::uint32_t> context;
    // A prompt of more tokens than this is refused as too long, before anything streams.
    std::optional<std::uint32_t> refuses_over;

    core::Status ensure_model_loaded() override {
        if (!loads)
            return core::fail(core::CoreError::runtime("no model is loaded; choose one in Models"));
        return {};
    }
    std::optional<std::string> active_model_id() override { return active; }
    core::Status generate(agent::AnswerRequest const& request, agent::AnswerPieceSink const& on_piece) override {
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(request);
        }
        if (refuses_over && count_tokens(request.message.content) > *refuses_over) {
            auto refusal = core::CoreError::runtime("the text is too long for the model's context window");
            refusal.error_case = core::ErrorCase::ContextOverflow;
            return core::fail(refusal);
        }
        if (during)
            during();
        for (auto const& piece : pieces)
            on_piece(piece);
        if (failure)
            return core::fail(*failure);
        return {};
    }

    std::optional<std::uint32_t> context_length() override { return context; }
    std::uint32_t count_tokens(std::string_view text) override {
        ++m_counts;
        return static_cast<std::uint32_t>((text.size() + 3) / 4);
    }
    int counts() const { return m_counts; }

    std::vector<agent::AnswerRequest> requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    mutable std::mutex m_lock;
    std::vector<agent::AnswerRequest> m_requests;
    std::atomic<int> m_counts{0};
};

} // namespace quelvarn::agent_test
