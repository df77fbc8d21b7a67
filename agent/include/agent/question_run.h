#pragma once
// One question about the granted folders: plan a search, walk the folders, and, when a model is
// available, have it explain the matches from fenced, redacted fragments; without a model the answer
// is the plain search. Each step is reported as it happens. One run at a time (the busy flag); the
// agent's stop flag ends the walk, not the model's answer. Runs on the caller's thread (the blocking
// pool) and blocks it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <agent/answer_model.h>
#include <agent/grants.h>
#include <agent/search.h>
#include <agent/tools.h>
#include <core/error.h>
#include <core/json.h>
#include <storage/settings_store.h>

namespace quelvarn::agent {

// Machines with at most this much memory search with the smaller limits.
inline constexpr std::uint64_t LOW_MEMORY_LIMIT = 9663676416; // 9 GiB

// The question-run limits, or the low-memory ones when the total memory is known and at most
// LOW_MEMORY_LIMIT.
SearchLimits limits_for_memory(std::optional<std::uint64_t> total_memory_bytes, bool include_noisy);

// True while a question runs. Any thread.
class BusyFlag {
public:
    // Clears the flag when it ends, on every way out of the run.
    class Claim {
    public:
        explicit Claim(BusyFlag& flag)
            : m_flag(&flag) {}
        Claim(Claim&& other) noexcept
            : m_flag(std::exchange(other.m_flag, nullptr)) {}
        Claim(Claim const&) = delete;
        Claim& operator=(Claim const&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (m_flag)
                m_flag->m_busy.store(false, std::memory_order_release);
        }

    private:
        BusyFlag* m_flag;
    };

    // Nothing when a run holds the flag already.
    std::optional<Claim> try_claim() {
        if (m_busy.exchange(true, std::memory_order_acq_rel))
            return std::nullopt;
        return std::optional<Claim>(std::in_place, *this);
    }
    bool is_busy() const { return m_busy.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_busy{false};
};

// The payload of one `agent-progress` event; steps count from 1 without gaps.
struct AgentProgress {
    std::uint32_t step = 0;
    std::string action; // "plan", "search", "found", "warning" or "ask"
    std::string detail;

    bool operator==(AgentProgress const&) const = default;
};

// {step, action, detail}.
core::OrderedJson agent_progress_json(AgentProgress const& progress);

// Delivers one step; a step that cannot be delivered is dropped without effect on the run.
using ProgressSink = std::function<void(AgentProgress const&)>;
// The machine's total memory in bytes, measured now; nothing when unknown.
using TotalMemoryProbe = std::function<std::optional<std::uint64_t>()>;

struct AgentAnswer {
    std::string text;
    std::vector<SourceRef> sources; // the fragments put into the prompt
    std::vector<SearchHit> hits;
    std::uint64_t files_examined = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t millis = 0;
    SearchStopReason stopped_because = SearchStopReason::Finished;
    bool guessed = false;
    std::string explanation;
    bool injection_seen = false;
    bool redacted = false;
    bool search_only = false; // no model was available, so none was asked
};

// The page's camelCase form: text, sources (each with its citation), hits, filesExamined,
// bytesRead, millis, stoppedBecause, guessed, explanation, injectionSeen, redacted, searchOnly.
core::OrderedJson agent_answer_json(AgentAnswer const& answer);

// What a run works with; all of it outlives the call.
struct QuestionServices {
    GrantRegistry const& registry;
    StopFlag& stop;
    BusyFlag& busy;
    storage::SettingsStore const& settings; // their language; the defaults when unreadable
    AnswerModel* model;                     // nothing: no model is ever available
    TotalMemoryProbe total_memory;
    ProgressSink progress;
};

// InvalidInput "the agent is already working" while another run holds the busy flag, and
// "No folder has been granted yet. Use Add folder to choose one." when no folder is usable (before
// any step is reported). Everything after the plan is reported inside the answer.
[[nodiscard]] core::Result<AgentAnswer> answer_agent_question(QuestionServices const& services,
                                                              std::string_view question, bool include_noisy);

} // namespace quelvarn::agent
