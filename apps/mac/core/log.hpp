// The application's four loggers: subsystem "app.tolvex.postvine", categories "app", "bridge",
// "update" and "socket". Lines go to syslog, or to standard error when that is a terminal; tests
// install a sink of their own to see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace postvine {

enum class LogLevel { debug, info, error };

class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}
  const std::string& category() const { return category_; }
  void log(LogLevel level, std::string_view message) const;
  void info(std::string_view m) const { log(LogLevel::info, m); }
  void error(std::string_view m) const { log(LogLevel::error, m); }

 private:
  std::string category_;
};

struct Log {
  static constexpr const char* subsystem = "app.tolvex.postvine";
  static const Logger& app();
  static const Logger& bridge();
  static const Logger& update();
  static const Logger& socket();

  using Sink = std::function<void(LogLevel, const std::string& category, std::string_view message)>;
  // Replaces where lines go (an empty sink restores syslog / standard error). Any thread.
  static void setSink(Sink sink);
};

}  // namespace postvine
