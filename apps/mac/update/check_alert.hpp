// What the "Check for Updates…" menu command tells the user about a finished check. "Up to date"
// is said only when the check found nothing newer: a newer version that could not be fetched
// (its archive address refused, or the download failed) is named as such.
#pragma once

#include "apps/mac/core/native_bridge.hpp"

#include <string>

namespace postvine::update {

struct CheckAlert {
  std::string message;
  std::string informative;  // empty: none
};

CheckAlert checkAlert(const ActionResult& outcome, const std::string& runningVersion);

}  // namespace postvine::update
