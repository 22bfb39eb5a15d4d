// Where the socket layer logs. A stand-in with the shape of the module's logging interface
// (Debugf/Infof/Warnf/Errorf/Sub, percent-verb formats) until that interface is shared by all of
// the module; implementations must not block and may be called from several threads at once.
#pragma once

#include "common/format.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tandri {

// An object's address for the "%p" verb.
struct Addr {
  const void* p;
  std::string toString() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
  }
};

class SocketLogger {
 public:
  enum class Level { Debug, Info, Warn, Error };
  virtual ~SocketLogger() = default;
  virtual void line(Level level, const std::string& text) = 0;
  virtual std::shared_ptr<SocketLogger> Sub(std::string_view module) = 0;
  virtual bool enabled(Level) const { return true; }

  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) { emit(Level::Debug, fmt, a...); }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) { emit(Level::Info, fmt, a...); }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) { emit(Level::Warn, fmt, a...); }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) { emit(Level::Error, fmt, a...); }

  // Discards everything; Sub returns itself.
  static std::shared_ptr<SocketLogger> Noop();

 private:
  template <class... A>
  void emit(Level l, std::string_view fmt, const A&... a) {
    if (!enabled(l)) return;
    // The shared formatter has no pointer verb; addresses arrive as Addr and print like "%s".
    std::string f(fmt);
    for (size_t i = f.find("%p"); i != std::string::npos; i = f.find("%p", i + 2)) f[i + 1] = 's';
    line(l, pv::format(f, a...));
  }
};

using LoggerPtr = std::shared_ptr<SocketLogger>;

}  // namespace tandri
