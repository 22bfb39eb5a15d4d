/*
 * Supplies a logger that drops every message, one shared object for all callers.
 */
#include "tandri/socket/logger.hpp"

namespace tandri {

namespace {
class NoopLogger final : public SocketLogger, public std::enable_shared_from_this<NoopLogger> {
 public:
  void line(Level, const std::string&) override {}
  bool enabled(Level) const override { return false; }
  // Needs a shared_ptr owner, which make_shared in Noop provides.
  std::shared_ptr<SocketLogger> Sub(std::string_view) override { return shared_from_this(); }
};
}  // namespace

std::shared_ptr<SocketLogger> SocketLogger::Noop() {
  static const std::shared_ptr<NoopLogger> noop = std::make_shared<NoopLogger>();
  return noop;
}

}  // namespace tandri
