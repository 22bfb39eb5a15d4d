// The application's user defaults: one JSON object in a file, read once and rewritten whole on
// every change through a temporary file and rename, so a crash leaves the old or the new file,
// never a torn one. A file that is missing or unreadable reads as empty (and is replaced on the
// next write). Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "apps/mac/core/value.hpp"
#include "common/error.hpp"

namespace postvine {

class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);
  // supportDir/defaults.json
  static UserDefaults& standard();

  std::optional<Any> value(const std::string& key);
  bool boolValue(const std::string& key);  // false when absent or not a boolean
  pv::Status set(const std::string& key, Any value);
  pv::Status remove(const std::string& key);

 private:
  void loadLocked();
  pv::Status saveLocked();
  std::filesystem::path file_;
  std::mutex mu_;
  bool loaded_ = false;
  Dict values_;
};

}  // namespace postvine
