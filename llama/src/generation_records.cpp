/*
 * Maps stop reasons to their names by enum position and back, and derives a generation's speed
 * from its stats.
 */
#include <llama/generation_records.h>

#include <array>

namespace quelvarn::llama {

namespace {
constexpr std::array<std::string_view, 4> kStopReasonNames = {"end_of_turn", "max_tokens", "cancelled",
                                                              "stop_sequence"};
} // namespace

// at throws for a value past the four names, so each StopReason must keep its position in the
// table.
std::string_view stop_reason_name(StopReason reason) {
    return kStopReasonNames.at(static_cast<std::size_t>(reason));
}

std::optional<StopReason> stop_reason_from_name(std::string_view name) {
    for (std::size_t index = 0; index < kStopReasonNames.size(); ++index)
        if (kStopReasonNames[index] == name)
            return static_cast<StopReason>(index);
    return std::nullopt;
}

// Speed counts only the time after the first token: 50 tokens, the first at 500 ms and the total
// at 2500 ms, give 50 / 2.0 = 25 per second. No rate when no tokens came or no time passed after
// the first.
std::optional<double> tokens_per_second(GenerationStats const& stats) {
    if (stats.total_ms <= stats.first_token_ms || stats.completion_tokens == 0)
        return std::nullopt;
    return static_cast<double>(stats.completion_tokens) /
           (static_cast<double>(stats.total_ms - stats.first_token_ms) / 1000.0);
}

} // namespace quelvarn::llama
