// The service's log: one compact JSON object per line on standard error, keys in byte order:
//   {"level":"info","msg":"wa_started","t":"2026-12-19T03:22:15.123Z","version":"0.0.0"}
// "t" is UTC in RFC 3339 with up to nine fractional digits, trailing zeros (and a bare point)
// dropped. A line is encoded before the mutex is taken and written with one write(2), so lines of
// concurrent tasks never interleave; the mutex is the innermost lock of the service.
//
// Error texts may carry phone numbers, message ids and keys: every "error" field goes through
// safeErr/redact, and nothing secret (token, database key, QR text) is ever passed as a field.
#pragma once

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv::wa {

using Fields = std::vector<std::pair<std::string, pv::json::Value>>;

class Logger {
 public:
  explicit Logger(int fd, tandri::Clock& clock = tandri::Clock::real()) : fd_(fd), clock_(clock) {}

  // Error lines are written with write("error", ...).
  void write(std::string_view level, std::string_view msg, const Fields& fields = {});
  void Info(std::string_view msg, const Fields& fields = {}) { write("info", msg, fields); }
  void Warn(std::string_view msg, const Fields& fields = {}) { write("warn", msg, fields); }

 private:
  int fd_;
  tandri::Clock& clock_;
  std::mutex mu_;
};

// RFC 3339 UTC text of t with the fraction trimmed ("2026-12-19T03:22:15.1Z", "...:15Z").
std::string rfc3339(tandri::TimePoint t);

// Masks runs of 5+ decimal digits, then runs of 16+ hex characters, each with "#"; cuts to 300
// bytes. Digits go first so that a hex run broken by a masked digit run is no longer 16 long. A
// port after an IPv4 address ("127.0.0.1:45123") is not masked.
std::string redact(std::string_view s);
// "" for no error, else redact of its text.
std::string safeErr(const pv::Error& err);

// The protocol module's log lines: warnings and errors become {"detail","module","msg":"tandri"}
// lines with the detail redacted; information and debug messages are dropped (and, through
// `enabled`, never even formatted). The service makes "store" and "client"; the module derives
// its own sub-modules with sub ("client/send").
class waLogger final : public tandri::Logger {
 public:
  waLogger(wa::Logger& l, std::string module) : l_(&l), module_(std::move(module)) {}
  static tandri::LoggerPtr make(wa::Logger& l, std::string module) {
    return std::make_shared<waLogger>(l, std::move(module));
  }
  tandri::LoggerPtr Sub(std::string_view name) override { return make(*l_, module_ + "/" + std::string(name)); }
  bool enabled(Level level) const override { return level == Level::Warn || level == Level::Error; }
  void write(Level level, std::string_view text) override;

 private:
  wa::Logger* l_;
  std::string module_;
};

}  // namespace pv::wa
