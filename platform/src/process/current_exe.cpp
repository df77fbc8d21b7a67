/*
 * Finds this process's executable and keeps one remembered path for the whole process.
 * current_executable reads the /proc/self/exe link on every call and turns a failure into an IO
 * error. remember_current_exe and remembered_exe share a single mutex-guarded slot in which the
 * first stored path wins; later stores are ignored, and reading before any store gives nullopt.
 */
#include <platform/current_exe.h>

#include <mutex>
#include <system_error>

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

core::Result<std::filesystem::path> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return core::fail(core::core_error_from_io(error));
    return path;
}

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
