#pragma once
// What the chat turns share with their answer threads: the send turns still being taken (until their
// reply), the conversations with an answer in progress (an id is in the set exactly while its claim
// lives) and the answers still running, by request id. Any thread; each call locks only for its own
// change.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <llama/chat_turns.h>

namespace quelvarn::llama {

struct ChatActivity {
    void begin_turn() {
        std::lock_guard lock(mutex);
        ++turns;
    }
    void end_turn() {
        std::lock_guard lock(mutex);
        --turns;
    }
    std::size_t turns_in_flight() {
        std::lock_guard lock(mutex);
        return turns;
    }

    // False when the conversation is claimed already.
    bool claim_conversation(std::string_view conversation_id) {
        std::lock_guard lock(mutex);
        return conversations.emplace(conversation_id).second;
    }
    void release_conversation(std::string const& conversation_id) {
        std::lock_guard lock(mutex);
        conversations.erase(conversation_id);
    }
    std::size_t conversations_in_progress() {
        std::lock_guard lock(mutex);
        return conversations.size();
    }

    void begin_request(std::string const& request_id, std::string const& conversation_id) {
        std::lock_guard lock(mutex);
        requests[request_id] = RunningAnswer{conversation_id, request_id, false};
    }
    // The answer's stream has opened.
    void mark_started(std::string const& request_id) {
        std::lock_guard lock(mutex);
        if (auto found = requests.find(request_id); found != requests.end())
            found->second.started = true;
    }
    void end_request(std::string const& request_id) {
        std::lock_guard lock(mutex);
        requests.erase(request_id);
    }
    std::vector<std::string> running_requests() {
        std::lock_guard lock(mutex);
        std::vector<std::string> ids;
        for (auto const& [id, answer] : requests)
            ids.push_back(id);
        return ids;
    }
    std::vector<RunningAnswer> running_answers() {
        std::lock_guard lock(mutex);
        std::vector<RunningAnswer> answers;
        for (auto const& [id, answer] : requests)
            answers.push_back(answer);
        return answers;
    }

    std::mutex mutex;
    std::size_t turns = 0;
    std::set<std::string> conversations;
    std::map<std::string, RunningAnswer> requests;
};

// Whether the turn that started an answer has stored what the answer needs (its question). Until
// the turn says so, the answer may stream but is not heard (no event, nothing stored). A turn that
// stored opens the gate and hands the answer its claim on the conversation; a turn that could not
// closes it, keeps its claim, and the answer stays unheard. The first word holds. Any thread.
class AnswerGate {
public:
    void open(ConversationClaim claim) {
        {
            std::lock_guard lock(m_mutex);
            if (m_open)
                return;
            m_open = true;
            m_claim.emplace(std::move(claim));
        }
        m_settled.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            if (m_open)
                return;
            m_open = false;
        }
        m_settled.notify_all();
    }
    // Blocks until the turn has said; true when the answer may be heard.
    bool wait() {
        std::unique_lock lock(m_mutex);
        m_settled.wait(lock, [&] { return m_open.has_value(); });
        return *m_open;
    }
    bool closed() {
        std::lock_guard lock(m_mutex);
        return m_open == false;
    }
    // At the answer's very end: the conversation may be claimed again.
    void release_claim() {
        std::lock_guard lock(m_mutex);
        m_claim.reset();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_settled;
    std::optional<bool> m_open;
    std::optional<ConversationClaim> m_claim;
};

} // namespace quelvarn::llama
