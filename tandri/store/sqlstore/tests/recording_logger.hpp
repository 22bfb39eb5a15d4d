// A Logger that keeps its lines, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tandri/util/log.hpp"

namespace tandri::store::testing {

// Collects written lines, level name first, in one mutex-guarded vector; Sub hands back the same
// object, so sub-logger lines join that list and the sub-logger's name is dropped.
class RecordingLogger final : public Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  // shared_from_this needs an owning shared_ptr, so create the logger with make_shared.
  LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
  void write(Level level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(std::string(levelName(level)) + " " + std::string(text));
  }
  // Returns a copy that later writes leave unchanged.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static const char* levelName(Level l) {
    switch (l) {
      case Level::Debug: return "DEBUG";
      case Level::Info: return "INFO";
      case Level::Warn: return "WARN";
      default: return "ERROR";
    }
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tandri::store::testing
