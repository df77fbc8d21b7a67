#pragma once
// The application object: the handle of the window (or of the headless harness), the state registry
// and the blocking pool. Made once before the setup hook runs and kept for the rest of the process;
// any thread may use it.

#include <filesystem>
#include <memory>
#include <optional>

#include <core/error.h>
#include <platform/app_handle.h>

#include <desktop/blocking_pool.h>
#include <desktop/state/state_registry.h>

namespace quelvarn::desktop::state {

class DesktopApp {
public:
    struct Options {
        std::size_t pool_threads = BlockingPool::kDefaultThreads;
        // Where the installed resources are; by default <folder of the executable>/../share/quelvarn.
        std::optional<std::filesystem::path> resource_dir;
    };

    // `handle` must outlive the application object.
    DesktopApp(platform::AppHandle& handle, Options options);

    platform::AppHandle& handle() { return m_handle; }
    StateRegistry& registry() { return m_registry; }
    BlockingPool& pool() { return m_pool; }

    // The application's resource folder; fails when the running executable cannot be found.
    core::Result<std::filesystem::path> resource_dir() const;

private:
    platform::AppHandle& m_handle;
    std::optional<std::filesystem::path> m_resource_dir;
    StateRegistry m_registry;
    BlockingPool m_pool;
};

} // namespace quelvarn::desktop::state
