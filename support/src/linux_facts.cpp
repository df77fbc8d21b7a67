#include <support/linux_facts.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/text.h>
#include <hardware/usable_processors.h>

namespace quelvarn::support {

namespace {

std::optional<std::string> read_small_file(std::filesystem::path const& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string environment(char const* name, std::string_view fallback) {
    char const* value = std::getenv(name);
    return value && *value ? core::lossy_utf8(value) : std::string(fallback);
}

// PRETTY_NAME of os-release, its quotes removed.
std::string distribution(std::filesystem::path const& root) {
    for (auto const* file : {"etc/os-release", "usr/lib/os-release"}) {
        auto text = read_small_file(root / file);
        if (!text)
            continue;
        for (auto row : core::split_lines(*text)) {
            if (!row.starts_with("PRETTY_NAME="))
                continue;
            auto value = core::strip_matching_quotes(row.substr(12));
            if (!value.empty())
                return core::lossy_utf8(value);
        }
    }
    return "unknown";
}

std::string kernel_release() {
    utsname names{};
    if (::uname(&names) != 0)
        return "unknown";
    return core::lossy_utf8(names.release);
}

bool is_listening_socket(std::filesystem::path const& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::string sound_server() {
    char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || *runtime_dir == '\0')
        return "none found";
    std::filesystem::path folder(runtime_dir);
    if (is_listening_socket(folder / "pipewire-0"))
        return "PipeWire";
    if (is_listening_socket(folder / "pulse" / "native"))
        return "PulseAudio";
    return "none found";
}

// The version call of the installed library; it needs no display and starts nothing. The library
// stays mapped after dlclose: GLib-based libraries cannot be unloaded safely.
std::string webkit_version() {
    void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!library)
        return "not installed";
    using VersionPart = unsigned (*)();
    auto major = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_major_version"));
    auto minor = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_minor_version"));
    auto micro = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_micro_version"));
    auto version = major && minor && micro ? fmt::format("{}.{}.{}", major(), minor(), micro()) : "unknown";
    ::dlclose(library);
    return version;
}

std::string trimmed(std::optional<std::string> const& text) {
    return text ? std::string(core::trim_white_space(*text)) : std::string();
}

// The cgroup v2 folder of this process: "0::/path" in /proc/self/cgroup, below sys/fs/cgroup.
std::filesystem::path cgroup_folder(std::filesystem::path const& root) {
    auto base = root / "sys/fs/cgroup";
    auto text = read_small_file(root / "proc/self/cgroup");
    if (!text)
        return base;
    for (auto row : core::split_lines(*text))
        if (row.starts_with("0::/"))
            return base / std::filesystem::path(std::string(row.substr(4))).relative_path();
    return base;
}

std::string container_limits(std::filesystem::path const& root) {
    auto folder = cgroup_folder(root);
    std::vector<std::string> limits;
    auto memory = trimmed(read_small_file(folder / "memory.max"));
    std::uint64_t bytes = 0;
    if (!memory.empty() && memory != "max" && std::sscanf(memory.c_str(), "%lu", &bytes) == 1)
        limits.push_back(fmt::format("memory {} MB", bytes / 1'048'576));
    if (auto cpu = hardware::read_cpu_quota(root))
        limits.push_back(
            fmt::format("cpu {:.2f} cores", static_cast<double>(cpu->quota_us) / static_cast<double>(cpu->period_us)));
    return limits.empty() ? std::string("no limit") : fmt::format("{}", fmt::join(limits, ", "));
}

} // namespace

LinuxFacts measure_linux_facts(std::filesystem::path const& root) {
    return {
        .distribution = distribution(root),
        .kernel = kernel_release(),
        .session = environment("XDG_SESSION_TYPE", "unknown"),
        .sound_server = sound_server(),
        .webkit = webkit_version(),
        .container = container_limits(root),
    };
}

} // namespace quelvarn::support
