// Feeds arbitrary bytes to the GGUF header reader as a file, then derives everything the facts allow, and
// reads the tensor table behind them.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include <models/cache_geometry.h>
#include <models/gguf_reader.h>

namespace {

// One in-memory file, rewritten for each input; the reader opens it by path like any model file.
int input_file() {
    static int const fd = memfd_create("gguf-fuzz-input", MFD_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    int fd = input_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    auto const path = "/proc/self/fd/" + std::to_string(fd);
    auto facts = quelvarn::models::read_gguf_facts(path);
    if (!facts)
        return 0;
    auto layout = quelvarn::models::read_gguf_layout(path);
    if (layout && layout->facts != *facts)
        __builtin_trap();
    using namespace quelvarn::models;
    volatile std::uint64_t sink = fixed_state_bytes(*facts);
    sink = kv_bytes_per_token(*facts).value_or(0);
    sink = count_attention_layers(*facts).has_value();
    sink = kv_widths(*facts).has_value();
    sink = static_cast<std::uint64_t>(model_file_kind(*facts, facts->name.value_or("")));
    sink = quantization_label(facts->file_type).label.size();
    (void)sink;
    return 0;
}
