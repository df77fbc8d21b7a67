#pragma once
// A model for the agent's tests: scripted pieces or a failure, an optional hold inside the
// generation, and a record of every request.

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
        if (during)
            during();
        for (auto const& piece : pieces)
            on_piece(piece);
        if (failure)
            return core::fail(*failure);
        return {};
    }

    std::vector<agent::AnswerRequest> requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    mutable std::mutex m_lock;
    std::vector<agent::AnswerRequest> m_requests;
};

} // namespace quelvarn::agent_test
