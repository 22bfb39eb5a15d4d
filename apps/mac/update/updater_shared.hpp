// Private to the Updater's source files: what its worker threads and queued jobs hold, the keys of
// its user defaults and the reading of the skipped versions.
#pragma once

#include "apps/mac/update/off_main.hpp"
#include "apps/mac/update/updater.hpp"

#include <atomic>

namespace postvine::update {

inline constexpr const char* kSkippedKey = "PVUpdateSkipped";
inline constexpr const char* kHealthKey = "PVUpdateHealthCheck";
// {"version": the running version, "failed": launches that found a rollback from it not done}.
inline constexpr const char* kRollbackFailuresKey = "PVUpdateRollbackFailures";

// "PVUpdateSkipped" as a set; anything but a list of texts reads as empty, non-texts are ignored.
std::set<std::string> skippedVersions(UserDefaults& defaults);

struct Updater::Shared {
  explicit Shared(const UpdaterConfig& c)
      : http(c.settings, c.testCAPEM),
        check(http, c.feedURL.value_or(""), c.publicKey.value_or(PublicKey{}), c.current,
              [d = c.defaults] { return skippedVersions(*d); }) {}
  HttpClient http;
  FeedCheck check;
  std::atomic<bool> alive{true};
  // Resumptions of the off-main work's awaiters; the destructor runs those still queued.
  std::shared_ptr<Resumptions> resumptions = std::make_shared<Resumptions>();
  // Callers waiting for the check in flight (main actor only). Here rather than in the Updater so
  // that a check resuming after the Updater is gone can still hand them their outcome.
  std::vector<std::pair<std::coroutine_handle<>, std::shared_ptr<pv::Status>>> checkWaiters;
};

}  // namespace postvine::update
