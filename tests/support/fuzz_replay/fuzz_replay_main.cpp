// Replays inputs through a fuzz target's LLVMFuzzerTestOneInput, once each, without libFuzzer: the
// sanitizer build runs every target's seeds and saved crash inputs this way as a test.
//   NAME_fuzz PATH... [--saved PATH...]
// A PATH is an input file or a folder whose files (recursively, in name order) are inputs. Paths after
// --saved may be absent (no crash input saved yet); the others must exist, and at least one input must
// be found, so a seed writer that wrote nothing fails the test instead of passing it empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool add_inputs(fs::path const& path, std::vector<fs::path>& inputs) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error))
        return false;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            found.push_back(it->path());
    if (error)
        return false;
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

bool replay(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A buffer of exactly the input's size, as libFuzzer passes it, so a read past the end is caught.
    auto const copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    bool saved = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view const argument = argv[index];
        if (argument == "--saved") {
            saved = true;
            continue;
        }
        if (!add_inputs(argument, inputs) && !(saved && !fs::exists(argument))) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[index]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 2;
    }
    for (auto const& input : inputs)
        if (!replay(input)) {
            std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 2;
        }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
