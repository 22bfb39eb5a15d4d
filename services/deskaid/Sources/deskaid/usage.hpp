// The helper's usage text: six lines on standard error, the continuation lines indented by seven
// spaces so that the program name lines up.
#pragma once

#include <string_view>

namespace deskaid {

extern const std::string_view kUsageText;
inline constexpr std::string_view kVersion = "0.4.0";

}  // namespace deskaid
