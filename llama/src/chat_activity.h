#pragma once
// What the chat turns share with their answer threads: the conversations with an answer in progress
// (an id is in the set exactly while its claim lives) and the requests of the answers still running.
// Any thread; each call locks only for its own change.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::llama {

struct ChatActivity {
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

    void begin_request(std::string const& request_id) {
        std::lock_guard lock(mutex);
        requests.insert(request_id);
    }
    void end_request(std::string const& request_id) {
        std::lock_guard lock(mutex);
        requests.erase(request_id);
    }
    std::vector<std::string> running_requests() {
        std::lock_guard lock(mutex);
        return {requests.begin(), requests.end()};
    }

    std::mutex mutex;
    std::set<std::string> conversations;
    std::set<std::string> requests;
};

} // namespace quelvarn::llama
