// The self-update as the page and the menu see it, on the main actor: the state ("upToDate",
// "downloading", "ready") announced on every change, the on-demand check shared by concurrent
// callers, and the download started when a check decides to upgrade or roll back. The network,
// file and signature work runs on worker threads that touch no member; only their completion,
// posted back to the main actor, changes the state.
#pragma once

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/update/feed_check.hpp"
#include "apps/mac/update/staging.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace postvine::update {

enum class State { upToDate, downloading, ready };
const char* stateName(State s);

struct UpdaterConfig {
  std::optional<std::string> feedURL;  // "PVUpdateURL"
  std::optional<PublicKey> publicKey;  // "PVUpdatePublicKey"
  std::string current;                 // the running version
  UpdateSettings settings;
  std::string testCAPEM;  // tests only: trusted instead of the system store
  StagingEnv staging;
  std::function<std::set<std::string>()> skipped;      // "PVUpdateSkipped"
  std::function<std::optional<std::string>()> previousVersion;
  std::function<void(const Dict& info)> announce;      // "app.update.state" to the page
};

// One per process in the product. Destroy it only on the main actor while no check is suspended
// (its completion would resume into a destroyed object); queued download completions are safe.
class Updater : public UpdaterPort {
 public:
  Updater(UpdaterConfig config, Executor& main);
  ~Updater() override;

  bool enabled() const { return config_.feedURL && config_.publicKey; }
  // Clears the staging folder and schedules the background checks; once, at launch. Their
  // errors are dropped (they leave only their log lines).
  void start();
  Task<ActionResult> check() override;
  Task<pv::Result<std::string>> rollback(std::string reason) override;
  std::optional<Dict> launchNote() override { return std::nullopt; }

  Dict info() const;
  State state() const { return state_; }
  const std::optional<std::filesystem::path>& stagedApp() const { return stagedApp_; }
  // Checks that went to the network and ended, successfully or not.
  int completedChecks() const { return completedChecks_; }

 private:
  struct Shared;
  void setState(State s);
  void download(const Feed& feed);
  void checkInBackground();
  void scheduleRepeating();

  UpdaterConfig config_;
  Executor& main_;
  std::shared_ptr<Shared> shared_;  // what worker threads hold
  std::vector<std::thread> workers_;  // one per check or download; joined at destruction
  State state_ = State::upToDate;
  std::optional<std::string> latest_;
  std::optional<Feed> feed_;
  std::optional<std::filesystem::path> stagedApp_;
  Executor::TimerId firstCheck_ = 0, nextCheck_ = 0;
  int completedChecks_ = 0;
};

}  // namespace postvine::update
