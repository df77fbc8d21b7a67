#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::documents {

inline constexpr std::string_view kDocumentsLog = "quelvarn_desktop::documents";
inline constexpr std::string_view kPdfLog = "quelvarn_documents::pdf";

} // namespace quelvarn::documents
