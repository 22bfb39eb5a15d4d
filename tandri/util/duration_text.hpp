// The text form of a duration used in the system's messages: hours, minutes and seconds with unit
// letters, larger units only from the first non-zero one ("45s", "5m0s", "24h0m0s", "1.5s"),
// below a second in ms, µs or ns ("1.5ms"), "0s" for zero, a leading "-" when negative.
#pragma once

#include "tandri/util/clock.hpp"

#include <string>

namespace tandri {

std::string durationText(Duration d);

}  // namespace tandri
