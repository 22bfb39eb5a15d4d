/*
 * Hands each log line to the installed sink, or to standard error or syslog when there is none.
 * The sink is shared by all loggers and guarded by one mutex, while the loggers themselves are
 * constants created on first use.
 */
#include "apps/mac/core/log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace postvine {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Log::Sink& sink() {
  static Log::Sink s;
  return s;
}

void systemSink(LogLevel level, const std::string& category, std::string_view message) {
  // Decided once per process, at the first line that gets here.
  static const bool toStderr = isatty(STDERR_FILENO) == 1;
  if (toStderr) {
    // A `string_view` need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "[%s:%s] %.*s\n", Log::subsystem, category.c_str(), static_cast<int>(message.size()),
                 message.data());
    return;
  }
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("Postvine", LOG_PID, LOG_USER); });
  int prio = level == LogLevel::error ? LOG_ERR : level == LogLevel::info ? LOG_INFO : LOG_DEBUG;
  syslog(prio, "[%s:%s] %.*s", Log::subsystem, category.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) const {
  Log::Sink s;
  {
    // The sink is copied under the lock and called after it is released, so a sink may itself log
    // or call `setSink` without deadlock.
    std::lock_guard lk(sinkMutex());
    s = sink();
  }
  if (s) {
    s(level, category_, message);
  } else {
    systemSink(level, category_, message);
  }
}

const Logger& Log::app() {
  static const Logger l("app");
  return l;
}
const Logger& Log::bridge() {
  static const Logger l("bridge");
  return l;
}
const Logger& Log::update() {
  static const Logger l("update");
  return l;
}
const Logger& Log::socket() {
  static const Logger l("socket");
  return l;
}

void Log::setSink(Sink s) {
  std::lock_guard lk(sinkMutex());
  sink() = std::move(s);
}

}  // namespace postvine
