// After a relaunch: the note for the page, and on the computer that runs the bridge the watch that
// asks the agent for "status" until it reports a heartbeat from after the swap, rolling the update
// back when it never does and the fault cannot be put down to this computer being offline.
//
// The watch is a coroutine on the main executor; each "status" call and each pause suspends it.
// The deadline is read from the executor's clock (virtual in tests), the heartbeat compared with
// the wall clock. It keeps the liveness flag in its frame and stops at once when the Updater is gone.
#include "apps/mac/core/log.hpp"
#include "apps/mac/update/off_main.hpp"
#include "apps/mac/update/updater_shared.hpp"
#include "common/format.hpp"

#include <cmath>
#include <ctime>

namespace postvine::update {

namespace {

const std::string* textAt(const Dict& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

// Reads `n` ASCII digits at `at`, advancing it.
bool digits(std::string_view s, size_t& at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += n;
  return true;
}

bool literal(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), as RFC 3339 writes internet date-times.
std::optional<Date> parseInternetDate(std::string_view s) {
  size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, at, 4, year) || !literal(s, at, '-') || !digits(s, at, 2, month) || !literal(s, at, '-') ||
      !digits(s, at, 2, day) || !literal(s, at, 'T') || !digits(s, at, 2, hour) || !literal(s, at, ':') ||
      !digits(s, at, 2, minute) || !literal(s, at, ':') || !digits(s, at, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  double fraction = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    double scale = 0.1;
    size_t first = at;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10) fraction += (s[at] - '0') * scale;
    if (at == first) return std::nullopt;
  }
  int offset = 0;
  if (literal(s, at, 'Z')) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at++] == '-' ? -1 : 1, oh, om;
    if (!digits(s, at, 2, oh) || !literal(s, at, ':') || !digits(s, at, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = ::timegm(&tm);
  return Date{static_cast<double>(t) - offset + fraction};
}

Date toDate(std::chrono::system_clock::time_point t) {
  return Date{std::chrono::duration<double>(t.time_since_epoch()).count()};
}

}  // namespace

std::optional<Date> parseTime(const Any* value) {
  if (!value) return std::nullopt;
  std::optional<double> x;
  if (auto i = value->get<int64_t>()) x = static_cast<double>(*i);
  if (auto d = value->get<double>()) x = *d;
  if (x) {
    if (!std::isfinite(*x)) return std::nullopt;
    return Date{*x > 1e12 ? *x / 1000 : *x};
  }
  if (auto s = value->get<std::string>()) return parseInternetDate(*s);
  return std::nullopt;
}

bool isHealthy(const Dict& reply, Date since, Duration slack) {
  if (const std::string* mode = textAt(reply, "mode"); mode && *mode == "setup") return true;
  if (auto it = reply.find("account"); it != reply.end() && it->second.get<bool>() && !*it->second.get<bool>()) return true;
  auto it = reply.find("lastHeartbeat");
  auto beat = parseTime(it == reply.end() ? nullptr : &it->second);
  return beat && beat->secondsSince1970 >= since.secondsSince1970 - std::chrono::duration<double>(slack).count();
}

void Updater::afterLaunch(const std::vector<std::string>& args) {
  // The swap relaunches with "--rolled-back-from <left>" whether or not it could put the previous
  // bundle in place; only the version read from the running bundle tells. A rollback from the
  // version that is running did not happen: the bad version is still here, its health record gone,
  // so the watch starts again (and rolls back again if the bridge is still unhealthy), once.
  bool rollbackFailed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--rolled-back-from") continue;
    if (i + 1 < args.size()) {
      rollbackFailed = args[i + 1] == config_.current;
      launchNote_ = Dict{{"kind", rollbackFailed ? "rollbackFailed" : "rolledBack"}, {"from", args[i + 1]}, {"to", config_.current}};
      if (rollbackFailed) Log::update().error(pv::format("rollback did not take place; %s still runs", config_.current));
    }
    break;
  }
  const bool tryRollbackAgain = rollbackMayBeTriedAgain(rollbackFailed);
  auto stored = config_.defaults->value(kHealthKey);
  const Dict* record = stored ? stored->get<Dict>() : nullptr;
  const std::string* to = record ? textAt(*record, "to") : nullptr;
  if (!to || *to != config_.current) {
    if (to) {  // the swap failed and relaunched the version it was to replace
      Log::update().error(pv::format("update to %s not installed; %s still runs", *to, config_.current));
      installFailed_ = *to;
      removeHealthRecord();
    }
    if (rollbackFailed && tryRollbackAgain) {
      startWatch(true);
    } else if (rollbackNeedsUser_) {
      startWatch(false);  // the note clears once the bridge on this version is healthy
    }
    return;
  }
  const std::string* from = textAt(*record, "from");
  const std::string* notes = textAt(*record, "notes");
  launchNote_ = Dict{{"kind", "updated"}, {"from", from ? *from : ""}, {"to", config_.current}, {"notes", notes ? *notes : ""}};
  if (!startWatch(true)) removeHealthRecord();
}

bool Updater::rollbackMayBeTriedAgain(bool failedNow) {
  constexpr int64_t kTries = 2;
  auto stored = config_.defaults->value(kRollbackFailuresKey);
  const Dict* record = stored ? stored->get<Dict>() : nullptr;
  const std::string* version = record ? textAt(*record, "version") : nullptr;
  int64_t failed = 0;
  if (version && *version == config_.current) {
    auto it = record->find("failed");
    if (const int64_t* n = it == record->end() ? nullptr : it->second.get<int64_t>()) failed = *n;
  }
  if (failedNow) {
    ++failed;
    Dict next{{"version", config_.current}, {"failed", failed}};
    if (auto st = config_.defaults->set(kRollbackFailuresKey, std::move(next)); !st) {
      Log::update().error("failed rollbacks not counted");
    }
    if (failed == kTries) {
      Log::update().error(
          pv::format("rollback from %s failed %d times; not tried again until the user acts", config_.current, kTries));
    }
  } else if (stored && failed == 0) {
    (void)config_.defaults->remove(kRollbackFailuresKey);  // another version runs: done with
  }
  rollbackNeedsUser_ = failed >= kTries;
  return failed < kTries;
}

void Updater::bridgeSeenHealthy() {
  if (!config_.defaults->value(kRollbackFailuresKey)) return;
  if (auto st = config_.defaults->remove(kRollbackFailuresKey); !st)
    Log::update().error("failed rollbacks not forgotten");
  if (rollbackNeedsUser_)
    Log::update().info(pv::format("bridge healthy on %s; rollback no longer needs the user", config_.current));
  rollbackNeedsUser_ = false;
}

bool Updater::startWatch(bool mayRollBack) {
  if (!config_.isBridge || !config_.isBridge()) return false;
  watching_ = mayRollBack;
  spawn<int>(
      main_, [this, mayRollBack] { return watchBridgeHealth(mayRollBack); }, [](int) {});
  return true;
}

Task<int> Updater::watchBridgeHealth(bool mayRollBack) {
  auto shared = shared_;
  const auto& s = config_.settings;
  const TimePoint deadline = config_.clock->now() + s.healthWindow;
  const Date since = toDate(config_.wallClock());
  bool answered = false;
  while (config_.clock->now() < deadline) {
    auto reply = co_await config_.bridgeStatus(s.statusTimeout);
    if (!shared->alive) co_return 0;
    if (reply && isHealthy(*reply, since, s.heartbeatSlack)) {
      if (mayRollBack) {
        Log::update().info("bridge healthy after update");
        removeHealthRecord();
        watching_ = false;
      }
      bridgeSeenHealthy();
      co_return 0;
    }
    if (reply) answered = true;
    Pause pause{main_, shared->resumptions, s.healthPause};  // named: see check() on GCC 12
    co_await pause;
    if (!shared->alive) co_return 0;
  }
  if (!mayRollBack) co_return 0;
  if (answered) {
    const bool online = co_await isOnline();
    if (!shared->alive) co_return 0;
    if (!online) {
      Log::update().info("bridge answers but this Mac is offline; keeping the update");
      removeHealthRecord();
      watching_ = false;
      co_return 0;
    }
  }
  Log::update().error("bridge not healthy 2 minutes after update; rolling back");
  if (auto r = rollbackNow("unhealthy bridge"); !r) {
    removeHealthRecord();
    Log::update().error("automatic rollback impossible: no previous version");
  }
  watching_ = false;
  co_return 0;
}

Task<bool> Updater::isOnline() {
  if (!config_.feedURL) co_return false;
  auto shared = shared_;
  OffMain<bool> probe{main_, workers_, shared->resumptions,
                      [shared, url = *config_.feedURL] { return bool(shared->http.probe(url)); }};
  co_return co_await probe;
}

}  // namespace postvine::update
