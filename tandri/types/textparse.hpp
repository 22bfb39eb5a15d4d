// Decimal integer and boolean readers for protocol texts (address numbers, node attributes).
//
// Integers: an optional leading "+" or "-" (signed only), then one or more ASCII digits, nothing
// else, fitting the type. Booleans: "1", "t", "T", "TRUE", "true", "True" and their "0"/"f"/"false"
// counterparts. Errors name the text and say whether it was malformed or out of range.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <string_view>

namespace tandri {

[[nodiscard]] pv::Result<int64_t> parseInt64(std::string_view s);
[[nodiscard]] pv::Result<uint64_t> parseUint64(std::string_view s);
[[nodiscard]] pv::Result<bool> parseBool(std::string_view s);

}  // namespace tandri
