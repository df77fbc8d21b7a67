// The engine over wabt's interpreter. Built as C++17: wabt 1.0.32's interp-inl.h does not compile as C++23
// on GCC 12. wabt's Func::Call runs a function to completion with no way to stop it, so calls are started
// here through the thread's private entry points (reached by the explicit-instantiation member-pointer
// idiom, which the language allows for private members) and then run in slices of instructions with the
// clock and the value stack checked between slices.

#include <plugin_host/engine.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <core/text.h>

namespace quelvarn::plugin_host::engine {

namespace wi = wabt::interp;
using Clock = std::chrono::steady_clock;

namespace {

// An explicit instantiation with a private member pointer defines the friend member_of for that
// tag, and a call that passes the tag finds it by argument-dependent lookup.
template <typename Tag, typename Tag::type Member> struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
// Tag for PushCall, which starts a call whose instructions then run through Thread::Run in slices.
struct ThreadPushCall {
    using type = wi::RunResult (wi::Thread::*)(wi::DefinedFunc const&, wi::Trap::Ptr*);
    friend type member_of(ThreadPushCall);
};
// Tag for PopValues, which takes a finished call's results off the value stack.
struct ThreadPopValues {
    using type = void (wi::Thread::*)(wi::ValueTypes const&, wi::Values*);
    friend type member_of(ThreadPopValues);
};
// Tag for the value stack, whose size and capacity are read between slices.
struct ThreadValueStack {
    using type = std::vector<wi::Value> wi::Thread::*;
    friend type member_of(ThreadValueStack);
};
// These three instantiations are what define the member_of functions that SliceRunner calls.
template struct Expose<ThreadPushCall, &wi::Thread::PushCall>;
template struct Expose<ThreadPopValues, &wi::Thread::PopValues>;
template struct Expose<ThreadValueStack, &wi::Thread::values_>;

// Instructions run between two checks of the clock and the value stack. A slice doubles while slices
// stay short and shrinks in proportion when one runs long, so a tight loop pays for the checks rarely
// while a loop of slow instructions (a 16 MiB memory.fill) still stops within a few milliseconds of its
// limit.
constexpr int kFirstSlice = 16;
constexpr int kMaxSlice = 1 << 16;
// A slice under 200 µs doubles and one over 1000 µs shrinks; a slice between the two keeps its
// size.
constexpr auto kShortSlice = std::chrono::microseconds(200);
constexpr auto kLongSlice = std::chrono::microseconds(1000);
// Imports are looked up only under this module name; any other module name is unknown.
constexpr char const* kImportModule = "quelvarn";

// Thrown while a module is checked and linked; it carries the message and the limit, if any, that
// caused the refusal, and becomes an Instantiate result.
class Failure {
public:
    explicit Failure(std::string text, CallLimit limit = CallLimit::None)
        : m_text(std::move(text))
        , m_limit(limit) {}
    std::string const& text() const { return m_text; }
    CallLimit limit() const { return m_limit; }

private:
    std::string m_text;
    CallLimit m_limit;
};

// What the ABI functions and the host functions of one call share.
struct CallContext {
    wi::Store* store = nullptr;
    // The instance's first memory, set after instantiation; it stays empty when the module defines
    // none, and then memory_range refuses every non-empty range.
    wi::Memory::Ptr memory;
    std::string const* input = nullptr;
    EngineLimits limits;
    // Blocks by handle; handles start at 1 and are not reused within a call, so 0 never names a
    // block.
    std::unordered_map<std::uint64_t, std::string> blocks;
    std::uint64_t next_handle = 1;
    // Live block bytes, checked against max_block_bytes and lowered by block_free.
    std::uint64_t block_bytes = 0;
    std::string output;
    // Set by error_set; it is reported only when the export returns non-zero.
    std::optional<std::string> error_text;
    // Time spent inside host functions, which is left out of both the time limit and the slice
    // timing.
    Clock::duration host_time{};
    CallLimit limit = CallLimit::None; // the limit that ended the call, once one did
};

// Failing imports return an error together with this trap; the trap's message becomes the failure
// text that SliceRunner returns.
wabt::Result trap(CallContext& context, wi::Trap::Ptr* out_trap, std::string const& message) {
    *out_trap = wi::Trap::New(*context.store, message);
    return wabt::Result(wabt::Result::Error);
}

// Records the memory limit before trapping, so the result reports CallLimit::Memory.
wabt::Result out_of_memory(CallContext& context, wi::Trap::Ptr* out_trap) {
    context.limit = CallLimit::Memory;
    return trap(context, out_trap, "oom");
}

bool memory_range(CallContext& context, std::uint64_t offset, std::uint64_t size) {
    // An empty range passes even with no memory or with an offset past the end, since nothing is
    // copied.
    if (size == 0)
        return true;
    return context.memory && context.memory->IsValidAccess(offset, 0, size);
}

std::optional<std::uint64_t> new_block(CallContext& context, std::string bytes) {
    // With a limit of 1000 and 900 bytes live, a 200-byte block is refused and nothing is stored.
    if (context.block_bytes + bytes.size() > context.limits.max_block_bytes)
        return std::nullopt;
    context.block_bytes += bytes.size();
    auto handle = context.next_handle++;
    context.blocks.emplace(handle, std::move(bytes));
    return handle;
}

std::string const* find_block(CallContext& context, std::uint64_t handle) {
    auto found = context.blocks.find(handle);
    return found == context.blocks.end() ? nullptr : &found->second;
}

std::string invalid_handle(std::uint64_t handle) {
    return "invalid memory block handle " + std::to_string(handle);
}

std::string const kOutOfBounds = "out of bounds memory access";
wabt::Result const kOk(wabt::Result::Ok);

using Body = std::function<wabt::Result(CallContext&, wi::Values const&, wi::Values&, wi::Trap::Ptr*)>;

// An import's expected signature and body; resolve_imports compares that signature with the one
// the module declares.
struct Import {
    wi::ValueTypes params;
    wi::ValueTypes results;
    Body body;
};

using wabt::Type;

// Builds the ABI imports that a module may name under kImportModule. Bad handles and out-of-range
// memory make them trap rather than throw.
std::unordered_map<std::string, Import> abi_imports() {
    std::unordered_map<std::string, Import> imports;
    imports["input_length"] = {{}, {Type::I64}, [](CallContext& c, auto const&, auto& results, auto*) {
                                   results[0] = wi::Value::Make(static_cast<std::uint64_t>(c.input->size()));
                                   return wabt::Result(kOk);
                               }};
    imports["input_read"] = {{Type::I32}, {}, [](CallContext& c, auto const& params, auto&, auto* out_trap) {
                                 // Pointers arrive as i32 and are read unsigned, so a negative
                                 // value becomes a high offset that fails the range check.
                                 auto dst = params[0].template Get<std::uint32_t>();
                                 if (!memory_range(c, dst, c.input->size()))
                                     return trap(c, out_trap, kOutOfBounds);
                                 // An empty input skips the copy, because its range check passed
                                 // without needing a memory.
                                 if (!c.input->empty())
                                     std::memcpy(c.memory->UnsafeData() + dst, c.input->data(), c.input->size());
                                 return wabt::Result(kOk);
                             }};
    imports["block_new"] = {
        {Type::I32, Type::I32}, {Type::I64}, [](CallContext& c, auto const& params, auto& results, auto* out_trap) {
            auto ptr = params[0].template Get<std::uint32_t>();
            auto length = params[1].template Get<std::uint32_t>();
            if (!memory_range(c, ptr, length))
                return trap(c, out_trap, kOutOfBounds);
            std::string bytes;
            // A zero length reads nothing, since the module may have no memory.
            if (length > 0)
                bytes.assign(reinterpret_cast<char const*>(c.memory->UnsafeData() + ptr), length);
            auto handle = new_block(c, std::move(bytes));
            if (!handle)
                return out_of_memory(c, out_trap);
            results[0] = wi::Value::Make(*handle);
            return wabt::Result(kOk);
        }};
    imports["block_length"] = {
        {Type::I64}, {Type::I64}, [](CallContext& c, auto const& params, auto& results, auto* out_trap) {
            auto handle = params[0].template Get<std::uint64_t>();
            auto const* block = find_block(c, handle);
            if (!block)
                return trap(c, out_trap, invalid_handle(handle));
            results[0] = wi::Value::Make(static_cast<std::uint64_t>(block->size()));
            return wabt::Result(kOk);
        }};
    imports["block_read"] = {{Type::I64, Type::I32}, {}, [](CallContext& c, auto const& params, auto&, auto* out_trap) {
                                 auto handle = params[0].template Get<std::uint64_t>();
                                 auto dst = params[1].template Get<std::uint32_t>();
                                 auto const* block = find_block(c, handle);
                                 if (!block)
                                     return trap(c, out_trap, invalid_handle(handle));
                                 if (!memory_range(c, dst, block->size()))
                                     return trap(c, out_trap, kOutOfBounds);
                                 if (!block->empty())
                                     std::memcpy(c.memory->UnsafeData() + dst, block->data(), block->size());
                                 return wabt::Result(kOk);
                             }};
    imports["block_free"] = {{Type::I64}, {}, [](CallContext& c, auto const& params, auto&, auto* out_trap) {
                                 auto handle = params[0].template Get<std::uint64_t>();
                                 auto found = c.blocks.find(handle);
                                 if (found == c.blocks.end())
                                     return trap(c, out_trap, invalid_handle(handle));
                                 // Freeing returns the bytes to the budget, so blocks can be
                                 // created and freed repeatedly within max_block_bytes.
                                 c.block_bytes -= found->second.size();
                                 c.blocks.erase(found);
                                 return wabt::Result(kOk);
                             }};
    imports["output_set"] = {{Type::I64}, {}, [](CallContext& c, auto const& params, auto&, auto* out_trap) {
                                 auto handle = params[0].template Get<std::uint64_t>();
                                 auto const* block = find_block(c, handle);
                                 if (!block)
                                     return trap(c, out_trap, invalid_handle(handle));
                                 // Copies the block, so freeing it afterwards keeps the output; a
                                 // later output_set replaces it.
                                 c.output = *block;
                                 return wabt::Result(kOk);
                             }};
    imports["error_set"] = {{Type::I64}, {}, [](CallContext& c, auto const& params, auto&, auto* out_trap) {
                                auto handle = params[0].template Get<std::uint64_t>();
                                auto const* block = find_block(c, handle);
                                if (!block)
                                    return trap(c, out_trap, invalid_handle(handle));
                                c.error_text = *block;
                                return wabt::Result(kOk);
                            }};
    return imports;
}

// Wraps a host function as an import that takes a handle and returns a handle. The argument block
// must be valid UTF-8, and the reply is stored as a new block. A reply with ok false traps, with
// its bytes as the message.
Import host_import(HostFunction function) {
    return {{Type::I64},
            {Type::I64},
            [function = std::move(function)](CallContext& c, auto const& params, auto& results, auto* out_trap) {
                auto handle = params[0].template Get<std::uint64_t>();
                auto const* block = find_block(c, handle);
                if (!block)
                    return trap(c, out_trap, invalid_handle(handle));
                if (!core::is_valid_utf8(*block))
                    return trap(c, out_trap, "host function argument is not valid UTF-8");
                // The host function's time is added to host_time so it does not count against the
                // plugin's time limit.
                auto started = Clock::now();
                auto reply = function(*block);
                c.host_time += Clock::now() - started;
                if (!reply.ok)
                    return trap(c, out_trap, reply.bytes);
                auto reply_handle = new_block(c, std::move(reply.bytes));
                if (!reply_handle)
                    return out_of_memory(c, out_trap);
                results[0] = wi::Value::Make(*reply_handle);
                return wabt::Result(kOk);
            }};
}

std::string kind_name(wabt::ExternalKind kind) {
    return wi::GetName(kind);
}

// Refuses what would let a small module take unbounded memory, and clamps what may grow.
void check_and_clamp(wi::ModuleDesc& desc, EngineLimits const& limits) {
    // A second memory is refused outright instead of being ignored.
    if (desc.memories.size() > 1)
        throw Failure("a module may define at most one memory");
    for (auto& memory : desc.memories) {
        auto& memory_limits = memory.type.limits;
        // An initial size cannot be lowered without breaking the module, so it is refused; a
        // missing or larger maximum is instead lowered to the limit, which bounds memory.grow.
        if (memory_limits.initial > limits.memory_max_pages)
            throw Failure("initial memory of " + std::to_string(memory_limits.initial) +
                              " pages is above the limit of " + std::to_string(limits.memory_max_pages) + " pages",
                          CallLimit::Memory);
        if (!memory_limits.has_max || memory_limits.max > limits.memory_max_pages) {
            memory_limits.max = limits.memory_max_pages;
            memory_limits.has_max = true;
        }
    }
    for (auto& table : desc.tables) {
        auto& table_limits = table.type.limits;
        if (table_limits.initial > limits.max_table_entries)
            throw Failure("a table of " + std::to_string(table_limits.initial) + " entries is above the limit of " +
                          std::to_string(limits.max_table_entries));
        if (!table_limits.has_max || table_limits.max > limits.max_table_entries) {
            table_limits.max = limits.max_table_entries;
            table_limits.has_max = true;
        }
    }
    // Each call pushes all of its parameters and locals at once, so a huge count would grow the
    // value stack in a single instruction.
    for (std::size_t index = 0; index < desc.funcs.size(); ++index) {
        auto const& func = desc.funcs[index];
        std::uint64_t count = func.type.params.size();
        for (auto const& local : func.locals)
            count += local.count;
        if (count > limits.max_function_locals)
            throw Failure("function " + std::to_string(index) + " has " + std::to_string(count) +
                          " parameters and locals, above the limit of " + std::to_string(limits.max_function_locals));
    }
}

// Returns one host function for each import, in the module's import order. Only function imports
// under kImportModule whose parameter and result types match exactly are accepted; anything else
// throws Failure.
wi::RefVec resolve_imports(wi::Store& store, wi::ModuleDesc const& desc, CallContext& context,
                           std::unordered_map<std::string, Import>& available) {
    wi::RefVec refs;
    for (auto const& import : desc.imports) {
        auto const& type = import.type;
        auto where = type.module + "." + type.name;
        if (type.type->kind != wabt::ExternalKind::Func)
            throw Failure("imported " + kind_name(type.type->kind) + " is not allowed: " + where);
        auto found = type.module == kImportModule ? available.find(type.name) : available.end();
        if (found == available.end())
            throw Failure("unknown import " + where);
        auto const& wanted = found->second;
        auto const& declared = *wabt::cast<wi::FuncType>(type.type.get());
        if (declared.params != wanted.params || declared.results != wanted.results)
            throw Failure("import " + where + " has the wrong signature");
        // The body is copied so the host function does not refer into available.
        auto body = wanted.body;
        auto func = wi::HostFunc::New(
            store, wi::FuncType(wanted.params, wanted.results),
            [&context, body](wi::Thread&, wi::Values const& params, wi::Values& results, wi::Trap::Ptr* out_trap) {
                try {
                    return body(context, params, results, out_trap);
                } catch (std::bad_alloc const&) {
                    return out_of_memory(context, out_trap);
                } catch (...) {
                    return trap(context, out_trap, "a host function failed unexpectedly");
                }
            });
        refs.push_back(func.ref());
    }
    return refs;
}

// The most one instruction can add to the value stack: a function's locals at its entry, or a call's
// results, with room to spare. A slice never holds more instructions than the stack may still grow by.
std::uint64_t max_stack_growth(wi::ModuleDesc const& desc) {
    std::uint64_t values = 0;
    for (auto const& func : desc.funcs) {
        std::uint64_t count = func.type.params.size();
        for (auto const& local : func.locals)
            count += local.count;
        values = std::max(values, count);
    }
    std::uint64_t arity = 0;
    for (auto const& type : desc.func_types)
        arity = std::max<std::uint64_t>(arity, type.params.size() + type.results.size());
    // For example, 3 parameters and 5 locals give 8 values, and a widest type of 2 parameters and
    // 1 result gives 3, so the growth is (8 + 3 + 8) values.
    return (values + arity + 8) * sizeof(wi::Value);
}

// Runs defined functions for one call under the time and value-stack limits. The same runner
// serves the start functions and the export, and because m_started is fixed when the call began,
// the time limit covers both.
class SliceRunner {
public:
    SliceRunner(wi::Store& store, CallContext& context, Clock::time_point started, std::uint64_t stack_growth)
        : m_store(store)
        , m_context(context)
        , m_started(started)
        , m_stack_growth(stack_growth) {}

    // Runs a function without parameters to its end; the failure text, or nothing.
    std::optional<std::string> run(wi::DefinedFunc::Ptr const& func, wi::Values& results) {
        wi::Thread thread(m_store);
        wi::Trap::Ptr trap;
        // No instructions run here; they run only in thread.Run below.
        auto result = (thread.*member_of(ThreadPushCall{}))(*func, &trap);
        auto const& values = thread.*member_of(ThreadValueStack{});
        auto const limit = std::chrono::milliseconds(m_context.limits.call_timeout_ms);
        auto const stack_limit = m_context.limits.max_value_stack_bytes;
        int slice = kFirstSlice;
        auto slice_began = Clock::now();
        auto host_before = m_context.host_time;
        while (result == wi::RunResult::Ok) {
            auto used = values.size() * sizeof(wi::Value);
            // This is the number of instructions the stack can still afford: for example, 1000
            // bytes left with a growth of 304 gives 3. At or over the limit the room is 0.
            auto room = used < stack_limit ? (stack_limit - used) / m_stack_growth : 0;
            // At least one instruction runs, so a full stack still advances and is then caught by
            // the capacity check.
            auto budget = static_cast<int>(std::clamp<std::uint64_t>(room, 1, static_cast<std::uint64_t>(slice)));
            result = thread.Run(budget, &trap);
            if (result != wi::RunResult::Ok)
                break;
            // Capacity is checked rather than size, because capacity is the memory the vector
            // actually holds.
            if (values.capacity() * sizeof(wi::Value) > stack_limit) {
                m_context.limit = CallLimit::Memory;
                return std::string("oom");
            }
            auto now = Clock::now();
            // Host time is subtracted, so slow host calls do not count against the plugin.
            if (now - m_started - m_context.host_time >= limit) {
                m_context.limit = CallLimit::Time;
                return std::string("timeout");
            }
            auto took = now - slice_began - (m_context.host_time - host_before);
            if (took < kShortSlice && slice < kMaxSlice)
                slice *= 2;
            else if (took > kLongSlice)
                slice = static_cast<int>(std::max<std::int64_t>(1, slice * (kLongSlice / 2) / took));
            slice_began = now;
            host_before = m_context.host_time;
        }
        if (result == wi::RunResult::Trap)
            return trap ? trap->message() : std::string("trap");
        if (result == wi::RunResult::Exception)
            return std::string("uncaught exception");
        (thread.*member_of(ThreadPopValues{}))(func->type().results, &results);
        return std::nullopt;
    }

private:
    wi::Store& m_store;
    CallContext& m_context;
    Clock::time_point m_started;
    std::uint64_t m_stack_growth;
};

bool read_module(std::string const& bytes, wi::ModuleDesc& desc, std::string& failure) {
    wabt::Errors errors;
    wabt::Features features;
    wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
    if (wabt::Succeeded(wi::ReadBinaryInterp("plugin.wasm", bytes.data(), bytes.size(), options, &errors, &desc)))
        return true;
    // The first error is the one that stopped the reader; the rest repeat it.
    failure = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    // Keeps only the first line of the formatted errors.
    failure = failure.substr(0, failure.find('\n'));
    if (failure.empty())
        failure = "the module is not valid WebAssembly";
    return false;
}

// Returns null for an imported function, so callers can refuse it.
wi::DefinedFunc::Ptr defined_func(wi::Store& store, wi::Ref ref) {
    if (!store.Is<wi::DefinedFunc>(ref))
        return {};
    return store.UnsafeGet<wi::DefinedFunc>(ref);
}

// Parses, checks and links the module, then runs its start functions and the export under the
// limits. Each outcome maps to a stage: Instantiate for anything before the export is found,
// MissingExport when it is absent, Call for the export's run and status, and Done with the output.
CallResult call_export_unchecked(std::string const& module_bytes, std::string const& export_name,
                                 std::string const& input, EngineLimits const& limits,
                                 std::vector<HostFunctionEntry> const& host_functions) {
    // Set before parsing, so reading and linking the module also count against the time limit.
    auto started = Clock::now();
    wi::ModuleDesc desc;
    std::string failure;
    if (!read_module(module_bytes, desc, failure))
        return {CallStage::Instantiate, failure, {}};

    wi::Store store;
    CallContext context;
    context.store = &store;
    context.input = &input;
    context.limits = limits;
    wi::Instance::Ptr instance;
    try {
        // Runs before Module::New takes desc, so the clamped maximums are the ones the instance
        // gets.
        check_and_clamp(desc, limits);
        auto const stack_growth = max_stack_growth(desc);
        auto available = abi_imports();
        for (auto const& entry : host_functions)
            available[entry.name] = host_import(entry.function);
        auto imports = resolve_imports(store, desc, context, available);
        // wabt would run start functions inside instantiation, unbounded; they run below under the limits.
        auto starts = std::move(desc.starts);
        // Clearing after the move leaves desc.starts empty, whatever a moved-from vector holds.
        desc.starts.clear();
        auto module = wi::Module::New(store, std::move(desc));
        wi::Trap::Ptr trap;
        instance = wi::Instance::Instantiate(store, module.ref(), imports, &trap);
        if (!instance)
            return {CallStage::Instantiate, trap ? trap->message() : "instantiation failed", {}};
        if (!instance->memories().empty())
            context.memory = store.UnsafeGet<wi::Memory>(instance->memories()[0]);
        SliceRunner runner(store, context, started, stack_growth);
        for (auto const& start : starts) {
            // A start function that is an import is refused instead of run outside the limits.
            auto func = defined_func(store, instance->funcs().at(start.func_index));
            if (!func)
                return {CallStage::Instantiate, "the start function must be defined by the module", {}};
            wi::Values ignored;
            if (auto start_failure = runner.run(func, ignored))
                return {CallStage::Instantiate, *start_failure, {}, context.limit};
        }

        auto const& export_types = module->export_types();
        std::optional<wi::Ref> found;
        // Export types and instance exports share indices; if several function exports share the
        // name, the last one wins.
        for (std::size_t index = 0; index < export_types.size(); ++index)
            if (export_types[index].name == export_name && export_types[index].type->kind == wabt::ExternalKind::Func)
                found = instance->exports()[index];
        if (!found)
            return {CallStage::MissingExport, {}, {}};
        auto func = defined_func(store, *found);
        auto const& type = store.UnsafeGet<wi::Func>(*found)->type();
        // The export must take nothing and return one i32; a re-exported import is refused too.
        if (!func || !type.params.empty() || type.results != wi::ValueTypes{Type::I32})
            return {CallStage::Call, "the export " + export_name + " must take no arguments and return an i32", {}};
        wi::Values results;
        if (auto call_failure = runner.run(func, results))
            return {CallStage::Call, *call_failure, {}, context.limit};
        auto status = results.at(0).Get<std::int32_t>();
        // With a non-zero status, error_set's text is preferred over the bare status, and the
        // output is dropped.
        if (status != 0 && context.error_text)
            return {CallStage::Call, *context.error_text, {}};
        if (status != 0)
            return {
                CallStage::Call, "Returned non-zero exit code: " + std::to_string(status), {}, CallLimit::ExitStatus};
        return {CallStage::Done, {}, std::move(context.output)};
    } catch (Failure const& refused) {
        return {CallStage::Instantiate, refused.text(), {}, refused.limit()};
    }
}

} // namespace

// Turns any exception that escapes the engine into a Call-stage result, so callers always receive
// a CallResult.
CallResult call_export(std::string const& module_bytes, std::string const& export_name, std::string const& input,
                       EngineLimits const& limits, std::vector<HostFunctionEntry> const& host_functions) {
    // Which stage ran out of memory is not tracked; an allocation that fails is the call's failure.
    try {
        return call_export_unchecked(module_bytes, export_name, input, limits, host_functions);
    } catch (std::bad_alloc const&) {
        return {CallStage::Call, "oom", {}, CallLimit::Memory};
    } catch (std::exception const& error) {
        return {CallStage::Call, std::string("the plugin engine failed: ") + error.what(), {}};
    } catch (...) {
        return {CallStage::Call, "the plugin engine failed", {}};
    }
}

// Lists the function export names in module order. An unreadable module, or any exception, gives
// the same empty list as a module with no function exports.
std::vector<std::string> exported_functions(std::string const& module_bytes) {
    try {
        wi::ModuleDesc desc;
        std::string failure;
        std::vector<std::string> names;
        if (!read_module(module_bytes, desc, failure))
            return names;
        for (auto const& entry : desc.exports)
            if (entry.type.type->kind == wabt::ExternalKind::Func)
                names.push_back(entry.type.name);
        return names;
    } catch (...) {
        return {};
    }
}

} // namespace quelvarn::plugin_host::engine
