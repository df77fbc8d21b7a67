#include <platform/current_exe.h>

#include <mutex>

namespace quelvarn::platform {

namespace {

struct ExeSlot {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

ExeSlot& exe_slot() {
    static ExeSlot slot;
    return slot;
}

} // namespace

void remember_current_exe(std::filesystem::path path) {
    auto& slot = exe_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.path)
        slot.path = std::move(path);
}

std::optional<std::filesystem::path> remembered_exe() {
    auto& slot = exe_slot();
    std::lock_guard lock(slot.mutex);
    return slot.path;
}

} // namespace quelvarn::platform
