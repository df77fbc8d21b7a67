#pragma once
// Models installed in a models folder for tests: the weights file and the sidecar that the model
// store lists it by, and a machine with room to load them. Link test_support_models to use these.
//
//     ASSERT_TRUE(is_ok(install_model(models_dir, {.id = "m"}, llama_header())));
//     ASSERT_TRUE(is_ok(install_model(models_dir, {.id = "tiny"}, tiny_writer.bytes())));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <hardware/hardware_profile.h>

namespace quelvarn::test {

// A GGUF header of a small llama model: two blocks, 64 wide, 4 heads (2 for the cache), no tensors.
// The scripted stand-in server "loads" it; the real one cannot. Another architecture name (say "bert",
// an embedding model) keeps the geometry under its own keys.
struct LlamaHeader {
    std::uint32_t context_length = 4096;
    std::string architecture = "llama";
    std::optional<std::string> chat_template = "{{ messages }}";
};
std::string llama_header(LlamaHeader const& header = {});
// The same header with one small tensor after it: a whole file, which inspection and import accept.
std::string llama_file(LlamaHeader const& header = {});
// The header padded to `size` bytes: a body for a download that installs a file the model store and the
// scripted server take for a model.
std::string padded_llama_header(std::size_t size);

// A llama header whose cache alone needs hundreds of gigabytes even at the smallest context: a model
// too large for any machine the tests run on.
std::string oversized_llama_header();

// The machine the installed models are loaded on in tests: 64 GiB with 48 free, normal pressure,
// four cores, the CPU only.
hardware::HardwareProfile roomy_machine();

struct ModelToInstall {
    std::string id;
    std::optional<std::string> name = std::nullopt; // the id when absent
    std::optional<std::string> sha256 = std::nullopt;
};

// Writes `weights` as the model's file in `models_dir` (folders created) and its sidecar: the
// descriptor with the weights' size, no trusted checksum. Answers the weights' path.
[[nodiscard]] core::Result<std::filesystem::path> install_model(std::filesystem::path const& models_dir,
                                                                ModelToInstall const& model, std::string_view weights);

} // namespace quelvarn::test
