/*
 * Supplies one shared logger that drops its lines, and the text form of an address.
 */
#include "tandri/util/log.hpp"

#include <cstdio>

namespace tandri {
namespace {

class NoopLogger final : public Logger {
 public:
  LoggerPtr Sub(std::string_view) override { return noopLogger(); }
  // Makes line() return before it formats anything, so write() is not reached through it.
  bool enabled(Level) const override { return false; }
  void write(Level, std::string_view) override {}
};

}  // namespace

const LoggerPtr& noopLogger() {
  static const LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

std::string Addr::toString() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace tandri
