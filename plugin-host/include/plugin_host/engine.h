#pragma once
// The WebAssembly engine: one module instantiated from bytes and one export called, in time slices, under
// ceilings on memory, tables, locals, the value stack and the live memory blocks. A plain C++17 header
// (the interpreter's own headers build only as C++17); no exception leaves these functions.
// Blocking; any thread; each call builds and drops its own store, so calls may run at once.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quelvarn::plugin_host::engine {

struct EngineLimits {
    std::uint32_t memory_max_pages = 256;   // initial memory above this is refused; the maximum is clamped
    std::uint64_t call_timeout_ms = 15'000; // the module's own execution; time in host functions not counted
    std::uint64_t max_value_stack_bytes = 16ull << 20;
    std::uint64_t max_block_bytes = 16ull << 20; // live memory blocks together
    std::uint32_t max_table_entries = 65'536;
    std::uint32_t max_function_locals = 4'096; // parameters and locals of one function
    std::uint64_t max_module_bytes = 64ull << 20;
};

// A host function's answer: the reply bytes, or the text of a failure that ends the call (a trap).
struct HostReply {
    bool ok = true;
    std::string bytes;
};

// Receives the argument block's bytes, already checked to be UTF-8.
using HostFunction = std::function<HostReply(std::string const& argument)>;

struct HostFunctionEntry {
    std::string name; // imported from the module "quelvarn" as (i64) -> i64
    HostFunction function;
};

enum class CallStage {
    Done,          // the export returned status 0; `output` holds what it set
    Instantiate,   // the module could not be read, checked or instantiated (start function included)
    MissingExport, // no exported function of that name
    Call,          // the call trapped, timed out, ran out of memory or returned a non-zero status
};

// Which of the engine's own limits ended a failed call, when one did.
enum class CallLimit {
    None,       // a trap, an exception, a refused module or the plug-in's own error text
    Time,       // the module ran past call_timeout_ms ("timeout")
    Memory,     // a memory ceiling: the value stack, the memory blocks, or an allocation ("oom")
    ExitStatus, // the export returned a non-zero status without setting an error text
};

struct CallResult {
    CallStage stage = CallStage::Done;
    std::string failure; // the engine's text: "timeout", "oom", a trap's message, the plug-in's error text
    std::string output;
    CallLimit limit = CallLimit::None;
};

// Instantiates the module, runs its start function, then calls `export_name` (which must be () -> i32)
// with `input` readable through the ABI.
CallResult call_export(std::string const& module_bytes, std::string const& export_name, std::string const& input,
                       EngineLimits const& limits, std::vector<HostFunctionEntry> const& host_functions);

// The names of the module's exported functions, in export order; empty when the module does not read.
std::vector<std::string> exported_functions(std::string const& module_bytes);

} // namespace quelvarn::plugin_host::engine
