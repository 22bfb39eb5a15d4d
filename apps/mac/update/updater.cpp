// State, check and download. Worker threads hold `Shared` (the HTTP client, the feed check and a
// liveness flag) by shared pointer and are joined by the destructor, which first cancels their
// requests (so quitting does not wait for a download), so none outlives the main
// executor's user; a completion still queued when the Updater goes sees the flag down and does
// nothing. Install and rollback are in updater_install.cpp, the bridge watch in health_watch.cpp.
#include "apps/mac/update/updater.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/update/off_main.hpp"
#include "apps/mac/update/updater_shared.hpp"
#include "common/format.hpp"

namespace postvine::update {
namespace fs = std::filesystem;

const char* stateName(State s) {
  switch (s) {
    case State::upToDate: return "upToDate";
    case State::downloading: return "downloading";
    case State::ready: return "ready";
  }
  return "upToDate";
}

namespace {

pv::Error updatesOffError() {
  return NativeError{"updates_off", "This copy doesn\u2019t update itself (a test build)."}.error();
}

// A check (or a caller waiting for one) that resumed after its Updater was destroyed.
pv::Error stoppedError() {
  return pv::Error::make("the updater has stopped");
}

}  // namespace

Updater::Updater(UpdaterConfig config, Executor& main)
    : config_(std::move(config)), main_(main), shared_(std::make_shared<Shared>(config_)) {}

Updater::~Updater() {
  shared_->alive = false;
  // The workers are joined below: a download (or check) in flight ends now rather than when the
  // server has sent the rest, and removes its partial file on the way out.
  shared_->http.cancel();
  for (auto id : {firstCheck_, nextCheck_}) {
    if (id != 0) main_.cancelTimer(id);  // 0: never scheduled
  }
  // Every off-main step has queued its resumption once the workers are joined; those are run here
  // (the main executor may not run again), and each coroutine ends without touching this.
  workers_.joinAll();
  shared_->resumptions->runLeft();
}

// Suspends a caller until the check in flight ends; resumes with its outcome.
struct Updater::JoinCheck {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<pv::Status> slot = std::make_shared<pv::Status>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { shared->checkWaiters.emplace_back(h, slot); }
  pv::Status await_resume() { return std::move(*slot); }
};

void Updater::start() {
  // A swap cut short (killed, power lost) is finished or undone before anything else looks at the
  // previous version or the staging folder, which may hold a rollback's source.
  if (!config_.runningBundle.empty()) {
    if (auto st = recoverSwap(config_.runningBundle, config_.previousAppDir, rollbackBundle()); !st) {
      Log::update().error(st.error().message());
    }
  }
  // A build without a feed can still hold a rollback's source (a rollback the page asked for, or
  // one from before updates were turned off): it is the previous version and must go back.
  const bool previousSettled = restoreRollbackBundle();
  std::error_code ec;
  if (previousSettled) {
    std::filesystem::remove_all(config_.staging.stagingDir, ec);
  } else {
    for (const auto& e : std::filesystem::directory_iterator(config_.staging.stagingDir, ec)) {
      if (e.path().filename() != rollbackBundle().parent_path().filename()) std::filesystem::remove_all(e.path(), ec);
    }
  }
  if (!enabled()) {
    Log::update().info("updates off in this build");
    return;
  }
  firstCheck_ = main_.postAfter(config_.settings.firstCheck, [this] { checkInBackground(); });
  scheduleRepeating();
}

void Updater::scheduleRepeating() {
  nextCheck_ = main_.postAfter(config_.settings.checkInterval, [this] {
    checkInBackground();
    scheduleRepeating();
  });
}

void Updater::checkInBackground() {
  spawn<ActionResult>(main_, [this] { return check(); }, [](ActionResult) {});
}

Task<ActionResult> Updater::check() {
  if (!enabled()) co_return pv::fail(updatesOffError());
  if (state_ != State::upToDate) co_return Any(info());
  // Past each suspension `this` may be gone: only `shared` (held by the frame) is read until the
  // liveness flag says otherwise.
  auto shared = shared_;
  Executor& main = main_;
  if (checking_) {
    JoinCheck join{shared};
    pv::Status joined = co_await join;
    if (!shared->alive) co_return pv::fail(stoppedError());
    if (!joined) co_return pv::fail(joined.error());
    co_return Any(info());
  }
  checking_ = true;
  // A named awaiter: GCC 12 destroys a temporary awaiter's members twice across the suspension.
  OffMain<pv::Result<CheckOutcome>> fetch{main_, workers_, shared->resumptions,
                                          [shared] { return shared->check.check(); }};
  auto outcome = co_await fetch;
  const bool alive = shared->alive;
  const pv::Status ended = !alive    ? pv::Status(pv::fail(stoppedError()))
                           : outcome ? pv::Status{}
                                     : pv::Status(pv::fail(outcome.error()));
  // Once the Updater is gone this runs from its destructor, on the main actor, and so do the
  // waiters: the executor may not run their jobs again.
  for (auto& [waiter, slot] : std::exchange(shared->checkWaiters, {})) {
    *slot = ended;
    if (alive) {
      main.post([h = waiter] { h.resume(); });
    } else {
      waiter.resume();
    }
  }
  if (!alive) co_return pv::fail(ended.error());
  checking_ = false;
  ++completedChecks_;
  if (!outcome) co_return pv::fail(outcome.error());
  latest_ = outcome->latest;
  if (outcome->decision != Decision::none && state_ == State::upToDate) {
    Log::update().info(pv::format("update found: %s", outcome->feed.version));
    if (outcome->feed.version == installFailed_) {
      Log::update().error(pv::format("%s could not be installed at the last try; not again before the next launch", outcome->feed.version));
    } else {
      download(outcome->feed);
    }
  }
  co_return Any(info());
}

void Updater::download(const Feed& feed) {
  if (!archiveURLUsable(feed.url)) return;
  feed_ = feed;
  setState(State::downloading);
  auto shared = shared_;
  workers_.run([this, shared, feed, key = config_.publicKey, env = config_.staging, limits = config_.settings,
                         &main = main_] {
    auto staged = fetchVerified(shared->http, feed.url, feed, key, env, limits);
    main.post([this, shared, staged] {
      if (!shared->alive) return;
      if (!staged) {
        setState(State::upToDate);
        return;
      }
      stagedApp_ = staged;
      setState(State::ready);
      installWhenQuiet();
    });
  });
}

void Updater::setState(State s) {
  if (s == state_) return;
  state_ = s;
  if (config_.announce) config_.announce(info());
}

Dict Updater::info() const {
  Dict d{{"current", config_.current}, {"latest", latest_.value_or(config_.current)}, {"state", std::string(stateName(state_))}};
  if (auto prev = previousVersion(); prev && !prev->empty()) d.emplace("previous", *prev);
  if (installFailed_) d.emplace("installFailed", *installFailed_);
  if (rollbackNeedsUser_) d.emplace("needsUser", std::string("rollbackFailed"));
  return d;
}

std::optional<std::string> Updater::previousVersion() const {
  std::error_code ec;
  if (!std::filesystem::exists(previousBundle(), ec)) return std::nullopt;
  return readBundleInfo(previousBundle() / "Info.plist").shortVersion;
}

fs::path Updater::previousBundle() const {
  std::error_code ec;
  if (!config_.runningBundle.empty() && fs::exists(keptAsideMark(), ec) && fs::is_directory(keptAside(), ec)) {
    return keptAside();
  }
  return config_.previousAppDir / "Postvine.app";
}

std::set<std::string> Updater::skipped() const { return skippedVersions(*config_.defaults); }

void Updater::later(Duration d, std::function<void()> step) {
  main_.postAfter(d, [shared = shared_, step = std::move(step)] {
    if (shared->alive) step();
  });
}

}  // namespace postvine::update
