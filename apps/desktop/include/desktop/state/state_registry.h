#pragma once
// Values the application keeps for the whole run, looked up by their type. A value is registered at
// most once and never replaced or dropped while the registry lives. Any thread may register or look up.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace quelvarn::desktop::state {

class StateRegistry {
public:
    // False (and `value` is dropped) when a value of this type is already registered.
    template <typename T> bool put(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // Empty until a value of this type has been registered.
    template <typename T> std::shared_ptr<T> find() const {
        std::lock_guard lock(m_mutex);
        auto found = m_values.find(std::type_index(typeid(T)));
        if (found == m_values.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_values;
};

} // namespace quelvarn::desktop::state
