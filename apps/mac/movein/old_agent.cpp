// The old install's side of the move-in: reading its agent file, stopping its agent through
// launchctl, waiting for the application's own agent to check in, and the parked files.
#include <chrono>
#include <fstream>
#include <iterator>

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/setup_error.hpp"
#include "apps/mac/core/sleep.hpp"
#include "apps/mac/movein/setup_move_in.hpp"

namespace postvine {
namespace {

pv::Error oldAgentUnreadable() {
  return setupError("old_agent_unreadable", "The old bridge's settings couldn't be read.");
}

// Wall-clock time, since the result is stored as a calendar date and compared with heartbeat
// times; deadlines use the actor's clock instead.
Date now() {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

std::string textOr(const Dict& d, const char* key) {
  auto s = argString(d, key);
  return s ? *s : "?";
}

}  // namespace

std::optional<Date> SetupMoveIn::date(const Any& value) {
  // Numbers are milliseconds since 1970: 1714557600000 becomes 1714557600, that is
  // 2024-05-01T10:00:00Z. Text must be an internet date-time, and other types give none.
  if (const auto* i = value.get<int64_t>()) return Date{static_cast<double>(*i) / 1000.0};
  if (const auto* d = value.get<double>()) return Date{*d / 1000.0};
  if (const auto* s = value.get<std::string>()) return movein::parseInternetDate(*s);
  return std::nullopt;
}

std::string SetupMoveIn::target() const { return "gui/" + std::to_string(env_.uid) + "/" + label; }

movein::OldFiles SetupMoveIn::files() const { return {oldPlist(), oldLauncher(), moveInFolder()}; }

// Builds a fresh State from the old agent's plist without changing or saving anything; `accounts`
// and `order` stay empty.
pv::Result<SetupMoveIn::State> SetupMoveIn::detect() const {
  std::ifstream in(oldPlist(), std::ios::binary);
  if (!in) return pv::fail(oldAgentUnreadable());
  std::string bytes;
  char buf[8192];
  // The last, shorter block makes read fail although bytes arrived, so gcount decides whether
  // there is still something to append.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > movein::kMaxPlistBytes) return pv::fail(oldAgentUnreadable());
  }
  auto file = movein::parseOldAgentPlist(bytes);
  if (!file) return pv::fail(oldAgentUnreadable());

  State s;
  s.oldService = file->service.value_or(service);
  // The service name comes from a file on disk and later selects which keychain items are read and
  // deleted, so it is checked before use.
  if (!movein::acceptedOldService(s.oldService)) {
    Log::app().error("move-in: the old agent names a keychain service outside the product's own");
    return pv::fail(oldAgentUnreadable());
  }
  // The first candidate without an objection wins, so their order is a preference. A missing one
  // is passed over silently, any other refusal is logged.
  for (const auto& candidate : file->candidates) {
    if (auto why = movein::untrustedReason(candidate, env_.uid); !why.empty()) {
      if (why != "missing") Log::app().error("move-in: old helper " + candidate + " refused: " + why);
      continue;
    }
    s.oldDeskaid = candidate;
    break;
  }
  if (s.oldDeskaid.empty())
    return pv::fail(setupError("old_helper_missing",
                               "The old bridge's Keychain helper wasn't found, so its keys can't be moved without "
                               "prompts."));
  Log::app().info("move-in: old helper " + s.oldDeskaid);
  s.phase = Phase::found;
  s.startedAt = now();
  return s;
}

Task<int> SetupMoveIn::launchctl(std::vector<std::string> args) {
  auto r = co_await programs_->run(env_.launchctl, std::move(args), std::nullopt);
  co_return r.code;
}

// Built outside the co_await: g++ 12 cannot keep a braced list's array in a coroutine frame.
std::vector<std::string> SetupMoveIn::verb(const char* name) const { return {name, target()}; }

// A launchctl that could not start also answers false here, which is why bootoutOld reads the
// status itself.
Task<bool> SetupMoveIn::isLoaded() { co_return co_await launchctl(verb("print")) == 0; }

// Apart from -1, the status of bootout is ignored: only a later print that no longer finds the
// agent counts as stopped.
Task<pv::Status> SetupMoveIn::bootoutOld() {
  // A launchctl that cannot start (Linux has none) stopped nothing, and nothing can load the old
  // agent again either: the step fails with nothing changed.
  if (co_await launchctl(verb("bootout")) == -1)
    co_return pv::fail(setupError(kNoLaunchctl, "There's no launchctl here to stop the old bridge with."));
  const Settings& s = env_.settings;
  for (int i = 0; i < s.stopChecks; ++i) {
    int status = co_await launchctl(verb("print"));
    // A launchctl that cannot start tells nothing about the agent: that is no proof it stopped.
    if (status == -1) break;
    if (status != 0) co_return pv::Status{};
    if (auto slept = co_await sleepFor(actor_, s.stopPoll); !slept) co_return pv::fail(slept.error());
  }
  co_return pv::fail(setupError("old_agent_wont_stop", "The old bridge didn't stop."));
}

// Succeeds on a heartbeat no older than `after`, or on a bridge that says it is running and
// reports no heartbeat at all. An older heartbeat does not pass even when "running" is true, as it
// may date from before this start.
Task<pv::Status> SetupMoveIn::waitForHeartbeat(Date after) {
  const Settings& s = env_.settings;
  const TimePoint deadline = actor_.clock().now() + s.heartbeatWait;
  std::string reason = "no answer on the control socket";
  // The deadline is tested between rounds only, so the wait can overrun by one call and one pause.
  while (actor_.clock().now() < deadline) {
    pv::Result<Dict> reply = pv::fail("no control socket");
    if (env_.socket) {
      // The socket call is made from the main executor; the coroutine returns to its own actor
      // before it goes on.
      co_await ResumeOn{MainActor::executor()};
      reply = co_await env_.socket->call("status", {}, s.heartbeatCallTimeout);
      co_await ResumeOn{actor_};
    }
    if (reply) {
      const Dict& r = *reply;
      auto beat = r.find("lastHeartbeat");
      auto at = beat == r.end() ? std::nullopt : date(beat->second);
      if (at && at->secondsSince1970 >= after.secondsSince1970) co_return pv::Status{};
      auto running = r.find("running");
      // Covers a missing key and an explicit null. A value that is present but cannot be read as a
      // date is not "no heartbeat", so it keeps the loop waiting.
      bool noBeat = beat == r.end() || beat->second.get<Null>() || beat->second.isNone();
      if (noBeat && running != r.end() && running->second.get<bool>() && *running->second.get<bool>())
        co_return pv::Status{};
      // Keeps the latest answer for the final message; a later call that fails leaves it in place.
      reason = "mode " + textOr(r, "mode") + ", state " + textOr(r, "state");
      if (auto error = argString(r, "error")) reason += ", error " + *error;
    }
    if (auto slept = co_await sleepFor(actor_, s.heartbeatPoll); !slept) co_return pv::fail(slept.error());
  }
  Log::bridge().error("move-in check timed out: " + reason);
  co_return pv::fail(SetupError{"no_heartbeat", "The bridge didn't check in (" + reason + ")."}.error());
}

bool SetupMoveIn::cleanUp(const State& s) const {
  // In these two phases a backup item still exists or may be the only copy of the secret, and the
  // notes in the folder are what records it. The folder therefore stays until every account is
  // pending, absent or done.
  for (const auto& [account, phase] : s.accounts)
    if (phase == KeyPhase::backedUp || phase == KeyPhase::oldDeleted) return false;
  files().removeFolder();
  return true;
}

}  // namespace postvine
