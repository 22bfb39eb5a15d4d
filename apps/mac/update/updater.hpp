// The self-update on the main actor: the state ("upToDate", "downloading", "ready") announced on
// every change, the on-demand check shared by concurrent callers, the download started when a
// check decides to upgrade or roll back, the install when the application is not in use (or at
// quit) through the swap script, and after a relaunch the note for the page and the watch of the
// bridge agent that rolls a bad update back. The network, file and signature work runs on worker
// threads that touch no member; only their completion, posted back to the main actor, changes the
// state.
//
// User defaults: "PVUpdateSkipped" (versions never installed again; a rollback adds the one it
// leaves) and "PVUpdateHealthCheck" ({"from", "to", "notes"}, written just before an install, read
// and removed after the relaunch) and "PVUpdateRollbackFailures" ({"version", "failed"}: launches
// that found a rollback from that version not done). The previous-app folder holds the replaced bundle as
// "Postvine.app"; a rollback moves it to the staging folder's "rollback" before its swap.
#pragma once

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/update/feed_check.hpp"
#include "apps/mac/update/staging.hpp"
#include "apps/mac/update/swap.hpp"
#include "apps/mac/update/worker_threads.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <coroutine>
#include <string>
#include <utility>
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
  UserDefaults* defaults = nullptr;      // required
  std::filesystem::path previousAppDir;  // AppConfig::previousAppDir
  std::filesystem::path runningBundle;   // what the swap replaces
  const Clock* clock = &Clock::steady();  // the main executor's: the watch's deadline
  std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
  std::function<bool()> isBridge;  // this computer runs the bridge agent
  // The bridge agent's "status" over the control socket, resuming on the main actor.
  std::function<Task<pv::Result<Dict>>(Duration timeout)> bridgeStatus;
  std::function<pv::Result<pid_t>(const SwapRequest&)> startSwap = [](const SwapRequest& r) { return update::startSwap(r); };
  std::function<void()> terminate;                 // asks the application to quit
  std::function<void(const Dict& info)> announce;  // "app.update.state" to the page
};

// The heartbeat rule of the watch: "mode" "setup" or "account" false is healthy; otherwise
// "lastHeartbeat" must be no earlier than `since` minus `slack`.
bool isHealthy(const Dict& reply, Date since, Duration slack = std::chrono::seconds(10));
// Seconds or milliseconds (above 1e12) since 1970, or an ISO 8601 internet date-time with or
// without fractional seconds; nothing else.
std::optional<Date> parseTime(const Any* value);

// One per process in the product. Destroy it on the main actor; queued completions, timers, a
// suspended check (and its waiters) and a suspended watch see the liveness flag down and end
// without touching it: a check then fails with "the updater has stopped". Those waiting for
// off-main work or in a watch's pause are resumed by the destructor itself, since the main loop
// may not run again (at quit).
class Updater : public UpdaterPort {
 public:
  Updater(UpdaterConfig config, Executor& main);
  ~Updater() override;

  // Hooks set by the application at launch.
  std::function<bool()> canInstallNow = [] { return false; };
  std::function<bool()> windowVisible = [] { return true; };

  bool enabled() const { return config_.feedURL && config_.publicKey; }
  // Settles a swap that was cut short (swap.hpp), puts back a previous version a failed rollback
  // left in the staging folder and clears that folder, whether or not updates are on; then, when
  // they are, schedules the background checks. Once, at launch, after afterLaunch. Their errors
  // are dropped (they leave only their log lines).
  void start();
  Task<ActionResult> check() override;
  Task<pv::Result<std::string>> rollback(std::string reason) override;
  std::optional<Dict> launchNote() override { return launchNote_; }

  // The launch's arguments (program path first): the note after a rollback or an update, and the
  // bridge watch when this computer runs the bridge. The note's "kind" is "rolledBack",
  // "rollbackFailed" (relaunched still running the version it was to leave) or "updated"; its "to"
  // is always the running version. After the first failed rollback from a version the watch runs
  // again on the bridge; after the second none is tried again while that version runs, and info()
  // says "needsUser": "rollbackFailed" until the bridge on that version answers healthy (each
  // launch on the bridge looks for that for one watch window, without rolling back).
  void afterLaunch(const std::vector<std::string>& args);
  // Installs the staged update with relaunch when canInstallNow allows it, else tries again later.
  void installWhenQuiet();
  // Installs the staged update without relaunch; the application is quitting.
  void installAtQuit();

  Dict info() const;
  std::optional<std::string> previousVersion() const;
  State state() const { return state_; }
  const std::optional<std::filesystem::path>& stagedApp() const { return stagedApp_; }
  // Checks that went to the network and ended, successfully or not.
  int completedChecks() const { return completedChecks_; }
  // Worker threads started and not yet joined: those running and at most a few just ended.
  std::size_t workerThreads() const { return workers_.held(); }
  // The watch that rolls back a bad update is running.
  bool watching() const { return watching_; }

 private:
  struct Shared;
  struct JoinCheck;
  void setState(State s);
  void download(const Feed& feed);
  void checkInBackground();
  void scheduleRepeating();
  std::set<std::string> skipped() const;
  void removeHealthRecord();
  void install(bool relaunch);
  void swap(const std::filesystem::path& in, bool keepReplacedAsPrevious,
            std::optional<std::vector<std::string>> relaunchArgs);
  pv::Result<std::string> rollbackNow(const std::string& reason);
  // False while the staging folder's rollback bundle is the only copy of the previous version.
  bool restoreRollbackBundle();
  std::filesystem::path rollbackBundle() const { return config_.staging.stagingDir / "rollback" / "Postvine.app"; }
  // The previous version: the bundle a swap left beside the running one for want of room in the
  // previous-app folder (swap.hpp), else the one in that folder.
  std::filesystem::path previousBundle() const;
  std::filesystem::path keptAside() const { return config_.runningBundle.string() + ".pv-keep"; }
  std::filesystem::path keptAsideMark() const { return keptAside().string() + ".pv-noroom"; }
  // Beside the rollback bundle: it was taken from keptAside().
  std::filesystem::path fromAsideNote() const { return rollbackBundle().parent_path() / "from-aside"; }
  // Counts, across launches, a launch that found the rollback from the running version not done
  // (`failedNow`), or forgets the count once another version runs; true while another try is due.
  bool rollbackMayBeTriedAgain(bool failedNow);
  // Starts the watch when this computer runs the bridge; false when it does not. Without
  // `mayRollBack` it only looks for a healthy bridge (which clears "needsUser") and ends quietly
  // at its deadline; watching() stays false for it.
  bool startWatch(bool mayRollBack);
  Task<int> watchBridgeHealth(bool mayRollBack);
  // The bridge answered healthy on the running version: failed rollbacks from it are forgotten.
  void bridgeSeenHealthy();
  Task<bool> isOnline();
  // Runs `step` on the main executor after `d` while this Updater still exists.
  void later(Duration d, std::function<void()> step);

  UpdaterConfig config_;
  Executor& main_;
  std::shared_ptr<Shared> shared_;  // what worker threads and queued jobs hold
  WorkerThreads workers_;  // a check, a download or a probe each; joined soon after each ends
  // The check in flight, which callers arriving meanwhile wait for instead of starting their own
  // (Shared::checkWaiters); each waiter's slot gets the outcome.
  bool checking_ = false;
  State state_ = State::upToDate;
  std::optional<std::string> latest_;
  std::optional<Feed> feed_;
  std::optional<std::filesystem::path> stagedApp_;
  std::optional<Dict> launchNote_;
  // The version whose swap failed before this launch (its health record named it, the running
  // bundle is another): shown as "installFailed" and not downloaded again by this process, so a
  // swap that cannot succeed here does not relaunch the application at every check.
  std::optional<std::string> installFailed_;
  // Rollbacks from the running version failed twice: no watch rolls back again (which would
  // relaunch the application every couple of minutes) until the user acts.
  bool rollbackNeedsUser_ = false;
  Executor::TimerId firstCheck_ = 0, nextCheck_ = 0;
  int completedChecks_ = 0;
  bool watching_ = false;
};

}  // namespace postvine::update
