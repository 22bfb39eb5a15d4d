// Worker threads hold `Shared` (the HTTP client, the feed check and a liveness flag) by shared
// pointer and are joined by the destructor, so none outlives the main executor's user; a
// completion still queued when the Updater goes sees the flag down and does nothing.
#include "apps/mac/update/updater.hpp"

#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "common/format.hpp"

#include <atomic>
#include <thread>

namespace postvine::update {

const char* stateName(State s) {
  switch (s) {
    case State::upToDate: return "upToDate";
    case State::downloading: return "downloading";
    case State::ready: return "ready";
  }
  return "upToDate";
}

struct Updater::Shared {
  explicit Shared(const UpdaterConfig& c)
      : http(c.settings, c.testCAPEM),
        check(http, c.feedURL.value_or(""), c.publicKey.value_or(PublicKey{}), c.current, c.skipped) {}
  HttpClient http;
  FeedCheck check;
  std::atomic<bool> alive{true};
};

namespace {

pv::Error updatesOffError() {
  return NativeError{"updates_off", "This copy doesn\u2019t update itself (a test build)."}.error();
}

// Runs `work` on a new thread (kept in `workers`) and resumes the awaiting coroutine on `main`.
template <class T>
struct OffMain {
  Executor& main;
  std::vector<std::thread>& workers;
  std::function<T()> work;
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    workers.emplace_back([&ex = main, work = work, out = out, h] {
      *out = work();
      ex.post([h] { h.resume(); });
    });
  }
  T await_resume() { return std::move(**out); }
};

}  // namespace

Updater::Updater(UpdaterConfig config, Executor& main)
    : config_(std::move(config)), main_(main), shared_(std::make_shared<Shared>(config_)) {}

Updater::~Updater() {
  shared_->alive = false;
  for (auto id : {firstCheck_, nextCheck_}) {
    if (id != 0) main_.cancelTimer(id);  // 0: never scheduled
  }
  for (auto& t : workers_) t.join();
}

void Updater::start() {
  if (!enabled()) {
    Log::update().info("updates off in this build");
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(config_.staging.stagingDir, ec);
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
  auto shared = shared_;
  // A named awaiter: GCC 12 destroys a temporary awaiter's members twice across the suspension.
  OffMain<pv::Result<CheckOutcome>> fetch{main_, workers_, [shared] { return shared->check.check(); }};
  auto outcome = co_await fetch;
  ++completedChecks_;
  if (!outcome) co_return pv::fail(outcome.error());
  latest_ = outcome->latest;
  if (outcome->decision != Decision::none && state_ == State::upToDate) {
    Log::update().info(pv::format("update found: %s", outcome->feed.version));
    download(outcome->feed);
  }
  co_return Any(info());
}

Task<pv::Result<std::string>> Updater::rollback(std::string) {
  auto prev = config_.previousVersion ? config_.previousVersion() : std::nullopt;
  if (!prev || prev->empty()) {
    co_return pv::fail(NativeError{"no_previous", "There\u2019s no earlier version on this Mac to go back to."}.error());
  }
  co_return pv::fail("going back to the previous version is not available in this build yet");
}

void Updater::download(const Feed& feed) {
  if (!archiveURLUsable(feed.url)) return;
  feed_ = feed;
  setState(State::downloading);
  auto shared = shared_;
  workers_.emplace_back([this, shared, feed, key = config_.publicKey, env = config_.staging, &main = main_] {
    auto staged = fetchVerified(shared->http, feed.url, feed, key, env);
    main.post([this, shared, staged] {
      if (!shared->alive) return;
      if (!staged) {
        setState(State::upToDate);
        return;
      }
      stagedApp_ = staged;
      setState(State::ready);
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
  if (config_.previousVersion) {
    if (auto prev = config_.previousVersion(); prev && !prev->empty()) d.emplace("previous", *prev);
  }
  return d;
}

}  // namespace postvine::update
