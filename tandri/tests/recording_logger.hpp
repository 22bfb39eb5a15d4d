// A logger for tests: keeps every line (with its level and module) and lets a test wait for one.
#pragma once

#include "tandri/util/log.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tandri::testsupport {

// Loggers that write into one shared list behind a mutex, so a line from a child made by Sub is
// also found through its parent. Each write wakes the waiters, which search the list again, while
// dump formats a copy taken under the lock.
class RecordingLogger final : public Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  struct Line {
    Level level;
    std::string module, text;
  };
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Line> lines;
  };

  explicit RecordingLogger(std::shared_ptr<Shared> s = std::make_shared<Shared>(), std::string module = "")
      : s_(std::move(s)), module_(std::move(module)) {}

  LoggerPtr Sub(std::string_view module) override {
    // The child gets the same Shared: Sub("b") on module "a" records as "a/b", and an empty parent
    // adds no slash.
    return std::make_shared<RecordingLogger>(s_, module_.empty() ? std::string(module) : module_ + "/" + std::string(module));
  }
  void write(Level level, std::string_view text) override {
    std::lock_guard l(s_->m);
    s_->lines.push_back({level, module_, std::string(text)});
    s_->cv.notify_all();
  }

  // Lines containing `part` (at `level` when given).
  size_t count(const std::string& part, std::optional<Level> level = std::nullopt) const {
    std::lock_guard l(s_->m);
    return countLocked(part, level);
  }
  bool waitCount(const std::string& part, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock l(s_->m);
    // Lines already recorded count too, so a test waiting for a new one passes its earlier count
    // plus one. A timeout returns false unless the count is reached by then.
    return s_->cv.wait_for(l, timeout, [&] { return countLocked(part, std::nullopt) >= n; });
  }
  std::vector<Line> lines() const {
    std::lock_guard l(s_->m);
    return s_->lines;
  }
  std::string dump() const {
    std::string out;
    for (const auto& ln : lines()) out += "[" + ln.module + "] " + ln.text + "\n";
    return out;
  }

 private:
  // The caller must hold the mutex. A line counts once however often it contains the text, and an
  // empty text matches every line.
  size_t countLocked(const std::string& part, std::optional<Level> level) const {
    size_t n = 0;
    for (const auto& ln : s_->lines) {
      if (ln.text.find(part) != std::string::npos && (!level || ln.level == *level)) ++n;
    }
    return n;
  }
  std::shared_ptr<Shared> s_;
  std::string module_;
};

}  // namespace tandri::testsupport
