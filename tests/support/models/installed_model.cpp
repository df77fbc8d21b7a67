/*
 * Builds the GGUF bytes and the machine profile that model tests install and load. A private
 * writer fills the small model's metadata under the architecture's own key prefix. The public
 * helpers take that header alone, add one tensor to make a whole file, pad it, or use huge
 * geometry. install_model writes the bytes and a sidecar through the model store's own file
 * naming.
 */
#include <test_support/installed_model.h>

#include <algorithm>
#include <filesystem>

#include <core/fd.h>
#include <models/model_store.h>
#include <test_support/gguf_writer.h>

namespace quelvarn::test {

namespace {

GgufWriter llama_writer(LlamaHeader const& header) {
    GgufWriter writer;
    // Every geometry key takes this prefix, so "bert" gives "bert.block_count" and so on.
    auto const& prefix = header.architecture;
    writer.text("general.architecture", prefix)
        .u32(prefix + ".block_count", 2)
        .u32(prefix + ".context_length", header.context_length)
        .u32(prefix + ".embedding_length", 64)
        .u32(prefix + ".attention.head_count", 4)
        .u32(prefix + ".attention.head_count_kv", 2);
    // With no template the key is left out entirely rather than written empty.
    if (header.chat_template)
        writer.text("tokenizer.chat_template", *header.chat_template);
    return writer;
}

} // namespace

std::string llama_header(LlamaHeader const& header) {
    return llama_writer(header).header();
}

std::string llama_file(LlamaHeader const& header) {
    // 256 zero bytes are 64 f32 elements of 4 bytes each, matching the dimensions {64} that
    // bytes() checks the data against.
    return llama_writer(header).tensor("output_norm.weight", {64}, GgmlType::F32, std::string(256, '\0')).bytes();
}

std::string padded_llama_header(std::size_t size) {
    auto bytes = llama_header();
    // max keeps the whole header when `size` is smaller than it; only the added tail bytes are
    // 'q'.
    bytes.resize(std::max(size, bytes.size()), 'q');
    return bytes;
}

std::string oversized_llama_header() {
    return GgufWriter()
        .text("general.architecture", "llama")
        .u32("llama.block_count", 4096)
        .u32("llama.context_length", 131072)
        .u32("llama.embedding_length", 65536)
        .u32("llama.attention.head_count", 64)
        .u32("llama.attention.head_count_kv", 64)
        .text("tokenizer.chat_template", "{{ messages }}")
        .header();
}

hardware::HardwareProfile roomy_machine() {
    hardware::HardwareProfile machine;
    machine.os = "linux";
    machine.arch = "x86_64";
    // 64ull << 30 is 64 GiB; the unsigned long long operand keeps the shift from overflowing int.
    machine.total_memory_bytes = 64ull << 30;
    machine.available_memory_bytes = 48ull << 30;
    machine.memory_pressure = hardware::MemoryPressure::Normal;
    machine.cpu_cores_physical = 4;
    machine.accelerators = {hardware::Accelerator::Cpu};
    return machine;
}

core::Result<std::filesystem::path> install_model(std::filesystem::path const& models_dir, ModelToInstall const& model,
                                                  std::string_view weights) {
    std::error_code error;
    std::filesystem::create_directories(models_dir, error);
    // An existing folder is not an error; a failure is returned here rather than thrown.
    if (error)
        return core::fail(core::core_error_from_io(error));
    auto path = models_dir / models::model_file_name(model.id);
    TRY_VOID(core::write_file_atomic(path, weights));
    models::ModelDescriptor descriptor;
    descriptor.id = model.id;
    descriptor.name = model.name.value_or(model.id);
    // The sidecar records the byte count of exactly what was written above.
    descriptor.file_size_bytes = weights.size();
    descriptor.sha256 = model.sha256;
    TRY_VOID(models::write_sidecar(path, descriptor, models::NoTrustedChecksum{""}));
    return path;
}

} // namespace quelvarn::test
