#include <desktop/state/desktop_app.h>

#include <core/platform_info.h>
#include <platform/current_exe.h>

namespace quelvarn::desktop::state {

DesktopApp::DesktopApp(platform::AppHandle& handle, Options options)
    : m_handle(handle)
    , m_resource_dir(std::move(options.resource_dir))
    , m_pool(options.pool_threads) {}

core::Result<std::filesystem::path> DesktopApp::resource_dir() const {
    if (m_resource_dir)
        return *m_resource_dir;
    return core::resource_dir_for(TRY(platform::current_executable()));
}

} // namespace quelvarn::desktop::state
