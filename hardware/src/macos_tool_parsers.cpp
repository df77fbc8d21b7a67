/*
 * Parses the text and JSON printed by macOS tools (vm_stat, sysctl, pmset, system_profiler display
 * data and swap usage) into hardware facts, and supplies the unsigned-number parser that the Linux
 * readers also use. Every parser turns absent or malformed input into an unknown or an empty value
 * rather than failing. The size parser handles K, M, G and B suffixes and comma decimals, and both
 * the swap and GPU memory readers rely on it. vm_stat counters come from one line scanner, and
 * parse_vm_stat combines them into byte figures and a paging sample.
 */
#include <hardware/macos_tool_parsers.h>

#include <charconv>
#include <limits>
#include <vector>

#include <core/json.h>
#include <core/text.h>

#include "number_text.h"

namespace quelvarn::hardware {

namespace {

// Drops one leading '+', which from_chars would not accept, and rejects a second one. The whole
// text must parse, with no trimming, or the result is empty.
std::optional<double> parse_float_text(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> page_count(std::string_view text, std::string_view name) {
    return read_vm_stat_counter(text, name);
}

// The first white-space-separated word; empty when there is none.
std::string_view first_word(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return {};
    text.remove_prefix(begin);
    return text.substr(0, text.find_first_of(blanks));
}

} // namespace

// Trims white space and accepts one '+'. A '-', any trailing character, or a value too big for
// uint64 gives empty: " 42\n" gives 42, but "42 kB" gives empty.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
    text = trim_text(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Values above the uint32 maximum are rejected, not truncated.
std::optional<std::uint32_t> parse_unsigned32_text(std::string_view text) {
    auto value = parse_unsigned_text(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// K, M and G are binary multiples, B means bytes, and no suffix means plain bytes. A lowercase
// suffix is left in the number and makes it fail. A comma is read as a decimal point, so "1,5G"
// gives 1.5 × 1073741824 = 1610612736.
std::optional<std::uint64_t> parse_size_text(std::string_view text) {
    text = trim_text(text);
    if (text.empty())
        return std::nullopt;
    double multiplier = 1;
    switch (text.back()) {
    case 'M':
        multiplier = 1048576;
        break;
    case 'K':
        multiplier = 1024;
        break;
    case 'G':
        multiplier = 1073741824;
        break;
    case 'B':
        multiplier = 1;
        break;
    default:
        multiplier = 0;
        break;
    }
    if (multiplier != 0)
        text.remove_suffix(1);
    else
        multiplier = 1;
    std::string number(text);
    for (auto& c : number)
        if (c == ',')
            c = '.';
    auto value = parse_float_text(number);
    if (!value)
        return std::nullopt;
    return saturating_u64(*value * multiplier);
}

// The whole output must be one unsigned number; the trim in parse_unsigned_text removes the
// trailing newline.
std::optional<std::uint64_t> parse_sysctl_number(std::string_view output) {
    return parse_unsigned_text(output);
}

// Only levels 1, 2 and 4 have a meaning here; any other value, and an unknown level, give Unknown.
MemoryPressure memory_pressure_from_level(std::optional<std::uint64_t> level) {
    if (level == 1U)
        return MemoryPressure::Normal;
    if (level == 2U)
        return MemoryPressure::Warning;
    if (level == 4U)
        return MemoryPressure::Critical;
    return MemoryPressure::Unknown;
}

// The text before the colon must equal `name` exactly once trimmed, and the first matching line
// wins. Trailing periods and thousands commas are dropped, so "Pages free: 1,234." gives 1234.
std::optional<std::uint64_t> read_vm_stat_counter(std::string_view text, std::string_view name) {
    for (auto line : core::split_lines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos || trim_text(line.substr(0, colon)) != name)
            continue;
        auto value = trim_text(line.substr(colon + 1));
        while (!value.empty() && value.back() == '.')
            value.remove_suffix(1);
        std::string digits;
        for (char c : value)
            if (c != ',')
                digits.push_back(c);
        return parse_unsigned_text(digits);
    }
    return std::nullopt;
}

// A missing page size is taken as 16384. sum_known adds only the counters that are present, and
// gives empty only when all of them are missing. So available memory still has a value when, for
// example, only "Pages free" was printed.
VmStatFigures parse_vm_stat(std::optional<std::string_view> output, std::optional<std::uint64_t> page_size) {
    if (!output)
        return {};
    std::uint64_t page = page_size.value_or(16384);
    auto free = page_count(*output, "Pages free");
    auto inactive = page_count(*output, "Pages inactive");
    auto speculative = page_count(*output, "Pages speculative");
    auto purgeable = page_count(*output, "Pages purgeable");
    auto sum_known = [](std::initializer_list<std::optional<std::uint64_t>> counts) -> std::optional<std::uint64_t> {
        std::optional<std::uint64_t> total;
        for (auto count : counts)
            if (count)
                total = saturating_add(total.value_or(0), *count);
        return total;
    };
    return VmStatFigures{
        .available_bytes = times(sum_known({free, inactive, speculative, purgeable}), page),
        .free_bytes = times(free, page),
        .reclaimable_bytes = times(sum_known({inactive, speculative, purgeable}), page),
        .wired_bytes = times(page_count(*output, "Pages wired down"), page),
        .compressed_bytes = times(page_count(*output, "Pages occupied by compressor"), page),
        .sample = {page_count(*output, "Pageouts"), page_count(*output, "Swapouts"), page},
    };
}

// Takes the first word after "key =", and stops before any later repeat of that marker. For
// example, "total = 2048.00M  used = 1024.50M" with the key "used" gives 1024.5 × 1048576 =
// 1074266112.
std::optional<std::uint64_t> read_swap_usage_value(std::string_view text, std::string_view key) {
    std::string marker = std::string(key) + " =";
    auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(at + marker.size());
    return parse_size_text(first_word(rest.substr(0, rest.find(marker))));
}

// The percentage comes from the last tab-separated field before the first ';', such as "85%". A
// value above 255 is dropped. The source is decided by a quoted 'AC Power' or 'Battery Power'
// anywhere in the output, and AC is checked first.
PowerSource parse_pmset_power(std::optional<std::string_view> output) {
    if (!output)
        return PowerSource::unknown();
    auto head = output->substr(0, output->find(';'));
    auto tab = head.rfind('\t');
    auto last = trim_text(tab == std::string_view::npos ? head : head.substr(tab + 1));
    std::optional<std::uint8_t> percent;
    if (!last.empty() && last.back() == '%') {
        auto value = parse_unsigned_text(last.substr(0, last.size() - 1));
        if (value && *value <= std::numeric_limits<std::uint8_t>::max())
            percent = static_cast<std::uint8_t>(*value);
    }
    if (output->find("'AC Power'") != std::string_view::npos)
        return PowerSource::ac();
    if (output->find("'Battery Power'") != std::string_view::npos)
        return PowerSource::battery(percent);
    return PowerSource::unknown();
}

// The output is lowercased, and it is known only when it mentions cpu_speed_limit somewhere. The
// first line with '=' whose value parses then decides: a limit below 100 means throttled, so "
// 100" gives Nominal.
ThermalState parse_pmset_thermal(std::optional<std::string_view> output) {
    if (!output)
        return ThermalState::Unknown;
    auto text = core::to_lower_full(*output);
    if (text.find("cpu_speed_limit") == std::string::npos)
        return ThermalState::Unknown;
    for (auto line : core::split_lines(text)) {
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto value = line.substr(equals + 1);
        value = value.substr(0, value.find('='));
        if (auto limit = parse_unsigned32_text(value))
            return *limit < 100 ? ThermalState::Throttled : ThermalState::Nominal;
    }
    return ThermalState::Unknown;
}

namespace {

// An absent member or one that is not a string gives empty.
std::optional<std::string> string_member(core::Json const& object, std::string_view key) {
    auto const* member = core::find_member(object, key);
    if (!member || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// The core count may be a string or an unsigned number. A string that does not parse falls through
// to the numeric test, fails it and gives empty.
std::optional<std::uint32_t> gpu_core_count(core::Json const& display) {
    auto const* cores = core::find_member(display, "sppci_cores");
    if (!cores)
        return std::nullopt;
    if (cores->is_string())
        if (auto parsed = parse_unsigned32_text(cores->get<std::string>()))
            return parsed;
    if (cores->is_number_unsigned()) {
        auto value = cores->get<std::uint64_t>();
        if (value <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

} // namespace

// Only the first display entry is read. The vendor keeps the text after its last underscore, so
// "x_Apple" gives "Apple". Shared VRAM is preferred over dedicated VRAM, and only its first word
// goes to parse_size_text.
GpuFacts parse_gpu_facts(std::optional<std::string_view> output) {
    if (!output)
        return {};
    auto document = core::parse_json_strict(*output);
    if (!document)
        return {};
    auto const* displays = core::find_member(*document, "SPDisplaysDataType");
    if (!displays || !displays->is_array() || displays->empty())
        return {};
    auto const& display = displays->front();
    GpuFacts facts;
    facts.gpu_name = string_member(display, "sppci_model");
    if (auto vendor = string_member(display, "spdisplays_vendor")) {
        auto underscore = vendor->rfind('_');
        facts.gpu_vendor = underscore == std::string::npos ? *vendor : vendor->substr(underscore + 1);
    }
    facts.gpu_cores = gpu_core_count(display);
    auto vram = string_member(display, "spdisplays_vram_shared");
    if (!vram)
        vram = string_member(display, "spdisplays_vram");
    if (vram)
        facts.gpu_memory_bytes = parse_size_text(first_word(*vram));
    facts.metal_family = string_member(display, "spdisplays_mtlgpufamilysupport");
    return facts;
}

} // namespace quelvarn::hardware
