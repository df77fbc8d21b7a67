// Feeds arbitrary bytes to the engine as a module: read, check, instantiate (start function included) and
// call every exported function under a 50 ms limit, with host functions that answer every call.

#include <cstddef>
#include <cstdint>
#include <string>

#include <plugin_host/engine.h>

namespace engine = quelvarn::plugin_host::engine;

namespace {

std::vector<engine::HostFunctionEntry> const& host_functions() {
    static auto const entries = [] {
        std::vector<engine::HostFunctionEntry> list;
        for (char const* name : {"quelvarn_log", "quelvarn_infer", "quelvarn_storage_get", "quelvarn_storage_set",
                                 "quelvarn_clipboard_read", "quelvarn_clipboard_write"})
            list.push_back({name, [](std::string const& argument) {
                                // Odd-length arguments fail, so both paths are explored.
                                return engine::HostReply{argument.size() % 2 == 0, argument};
                            }});
        return list;
    }();
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string bytes(reinterpret_cast<char const*>(data), size);
    engine::EngineLimits limits;
    limits.call_timeout_ms = 50;
    for (auto const& name : engine::exported_functions(bytes)) {
        auto result =
            engine::call_export(bytes, name, R"({"capability":"x","input":"fuzz"})", limits, host_functions());
        if (result.stage == engine::CallStage::Done && result.output.size() > limits.max_block_bytes)
            __builtin_trap();
    }
    return 0;
}
