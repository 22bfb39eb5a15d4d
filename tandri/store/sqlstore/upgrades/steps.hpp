// Schema upgrade steps of the device store.
//
// Each step is one SQL file whose first line is the header
//   "-- v" [from " -> v"] to [" (compatible with v" compat "+)"] ": " message
// Without a from version the step starts at to-1; without a compat version the compat is the target
// itself. Steps are indexed by the version they start from; a version with no step moves on to the
// next one with nothing run. A fresh database (version 0) runs only the latest-schema step.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tandri::store::upgrades {

inline constexpr int kLatestVersion = 16;
inline constexpr const char* kVersionTable = "tandri_version";

struct Step {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string message;
  std::string_view sql;  // the whole file, header included (a comment to SQLite)
};

// Parses a step file's header.
[[nodiscard]] pv::Result<Step> parseStep(std::string_view file);

// The compiled-in steps by starting version (0 to kLatestVersion-1). A malformed embedded file is a
// build mistake and stops the process on first use.
const std::array<std::optional<Step>, kLatestVersion>& steps();

}  // namespace tandri::store::upgrades
