#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::llama {

inline constexpr std::string_view kCommandsLog = "quelvarn_desktop::commands";
inline constexpr std::string_view kBinaryLog = "quelvarn_llama::binary";
inline constexpr std::string_view kCapabilitiesLog = "quelvarn_llama::capabilities";
inline constexpr std::string_view kClientLog = "quelvarn_llama::client";
inline constexpr std::string_view kOwnershipLog = "quelvarn_llama::ownership";
inline constexpr std::string_view kRuntimeLog = "quelvarn_llama::runtime";
inline constexpr std::string_view kServerLog = "quelvarn_llama::server";

} // namespace quelvarn::llama
