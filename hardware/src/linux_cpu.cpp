/*
 * Reads processor facts from /proc/cpuinfo and the distribution version from os-release, both
 * below the meter's root. read_cpu_facts walks the file line by line as key: value pairs. It
 * counts logical processors from processor lines, and physical cores as distinct (physical id,
 * core id) pairs. read_os_version returns the first VERSION_ID value with its matching quotes
 * removed.
 */
#include <set>
#include <utility>

#include <core/text.h>

#include "linux_sources.h"
#include "number_text.h"

namespace quelvarn::hardware::linux_layer {

namespace {

struct Field {
    std::string_view key;
    std::string_view value;
};

// Lines without a colon, such as the blank lines between blocks, give no field. Key and value are
// trimmed, so "model name\t: X" gives the key "model name".
std::optional<Field> split_field(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return Field{trim_text(line.substr(0, colon)), trim_text(line.substr(colon + 1))};
}

} // namespace

CpuFacts read_cpu_facts(fs::path const& root) {
    auto text = read_kernel_file(root, "/proc/cpuinfo");
    if (!text)
        return {};
    CpuFacts facts;
    std::uint32_t processors = 0;
    std::uint32_t processors_with_core = 0;
    // A set of distinct pairs, so hyperthread siblings count once: two blocks with physical id 0
    // and core id 3 add one core.
    std::set<std::pair<std::string, std::string>> cores;
    std::string_view physical_id;
    std::string_view rest = *text;
    // One block per logical processor; "physical id" comes before "core id" within a block.
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto field = split_field(line);
        if (!field)
            continue;
        if (field->key == "processor") {
            ++processors;
            // Cleared for each block, so a block without a physical id pairs its core id with an
            // empty id rather than with the previous package's id.
            physical_id = {};
        } else if (field->key == "model name" && !facts.brand && !field->value.empty()) {
            facts.brand = std::string(field->value);
        } else if (field->key == "physical id") {
            physical_id = field->value;
        } else if (field->key == "core id") {
            ++processors_with_core;
            cores.emplace(std::string(physical_id), std::string(field->value));
        }
    }
    if (processors > 0)
        facts.logical_cores = processors;
    // Physical cores are reported only when every processor block had a core id. For example, 8
    // processors with only 4 core id lines leave the count unknown rather than too low.
    if (processors > 0 && processors_with_core == processors)
        facts.physical_cores = static_cast<std::uint32_t>(cores.size());
    return facts;
}

std::optional<std::string> read_os_version(fs::path const& root) {
    auto text = read_kernel_file(root, "/etc/os-release");
    if (!text)
        text = read_kernel_file(root, "/usr/lib/os-release");
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        constexpr std::string_view key = "VERSION_ID=";
        if (!line.starts_with(key))
            continue;
        auto value = core::strip_matching_quotes(trim_text(line.substr(key.size())));
        // The first VERSION_ID line decides the result, even when its value is empty.
        if (value.empty())
            return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace quelvarn::hardware::linux_layer
