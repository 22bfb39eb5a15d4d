// The protocol module's logging interface. The module never decides where lines go: every
// component holds a Logger that the module's user supplies, and Noop where none is.
//
// Line operations format with the percent verbs of pv::format, but only after `enabled` said yes,
// so an implementation that drops debug lines pays nothing for them. Implementations must not
// block for long (they are called from read pumps and request paths) and must accept calls from
// any thread. `sub` gives a child that logs like its parent with `module` added to its source.
#pragma once

#include "common/format.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tandri {

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  enum class Level { Debug, Info, Warn, Error };

  virtual ~Logger() = default;

  template <class... A>
  void Debugf(std::string_view fmt, const A&... args) { line(Level::Debug, fmt, args...); }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) { line(Level::Error, fmt, args...); }
  template <class... A>
  void Infof(std::string_view fmt, const A&... args) { line(Level::Info, fmt, args...); }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... args) { line(Level::Warn, fmt, args...); }
  // A line whose level the caller decides (Client::failureLevel, say).
  template <class... A>
  void Logf(Level level, std::string_view fmt, const A&... args) { line(level, fmt, args...); }

  virtual LoggerPtr Sub(std::string_view module) = 0;
  virtual bool enabled(Level) const { return true; }
  // One formatted line.
  virtual void write(Level level, std::string_view text) = 0;

 private:
  template <class... A>
  void line(Level level, std::string_view fmt, const A&... args) {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, fmt);  // a format without values is the text itself
    } else {
      write(level, pv::format(fmt, args...));
    }
  }
};

// The shared logger that discards everything; its sub is itself.
const LoggerPtr& noopLogger();

// An object's address for log lines ("%s"), e.g. to tell two sockets apart: "0x7f...".
struct Addr {
  const void* p;
  std::string toString() const;
};

}  // namespace tandri
