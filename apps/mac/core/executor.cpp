/*
 * Runs posted jobs, due timers and descriptor callbacks on the thread that is inside pass. The
 * posting and watching calls change the queues under mu_ and then write to the eventfd, which
 * brings a blocked poll back to see the change. Jobs run with mu_ released, so they may post,
 * cancel or unwatch on the same loop. start repeats pass on its own thread, while runUntil and
 * runUntilIdle repeat it on the caller's.
 */
#include "apps/mac/core/executor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace postvine {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Marks the calling thread as the runner for the duration of a pass.
class RunnerScope {
 public:
  // Keeps the previous runner, so a pass started from inside a job gives the role back to the
  // outer pass when it ends.
  explicit RunnerScope(std::atomic<std::thread::id>& r) : r_(r), prev_(r.exchange(std::this_thread::get_id())) {}
  ~RunnerScope() { r_ = prev_; }

 private:
  std::atomic<std::thread::id>& r_;
  std::thread::id prev_;
};

}  // namespace

Clock& Clock::steady() {
  static SteadyClock c;
  return c;
}

PollLoop::PollLoop(const Clock& clock) : clock_(clock), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollLoop::~PollLoop() {
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void PollLoop::post(Job job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

Executor::TimerId PollLoop::postAfter(Duration delay, Job job) {
  TimerId id;
  {
    std::lock_guard lk(mu_);
    // Timers and watches draw ids from the same rising counter; as seq it also makes timers due at
    // the same instant run in the order they were added.
    id = nextId_++;
    timers_.emplace(id, Timer{clock_.now() + delay, id, std::move(job)});
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  return id;
}

void PollLoop::cancelTimer(TimerId id) {
  std::lock_guard lk(mu_);
  timers_.erase(id);
}

bool PollLoop::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

IoExecutor::WatchId PollLoop::addWatch(int fd, short events, Job job) {
  WatchId id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    watches_.emplace(id, Watch{fd, events, std::make_shared<Job>(std::move(job))});
  }
  uint64_t one = 1;  // a loop blocked in poll must learn of the new descriptor
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  return id;
}

IoExecutor::WatchId PollLoop::watchReadable(int fd, Job job) { return addWatch(fd, POLLIN, std::move(job)); }

IoExecutor::WatchId PollLoop::watchWritable(int fd, Job job) { return addWatch(fd, POLLOUT, std::move(job)); }

void PollLoop::unwatch(WatchId id) {
  std::lock_guard lk(mu_);
  watches_.erase(id);
}

bool PollLoop::pass(std::chrono::milliseconds wait) {
  RunnerScope scope(runner_);
  bool ran = false;
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    // Jobs posted while this batch runs land in the emptied jobs_ and wait for the next pass, so a
    // job that reposts itself cannot starve timers and descriptors.
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) j();
  ran |= !jobs.empty();
  // Due timers, earliest first; a timer that a job cancels on the way is skipped.
  for (;;) {
    Job job;
    {
      std::lock_guard lk(mu_);
      auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        return a.second.at != b.second.at ? a.second.at < b.second.at : a.second.seq < b.second.seq;
      });
      if (due == timers_.end() || due->second.at > clock_.now()) break;
      // Taken out and erased before it runs, so the job can run unlocked and cancelling its own id
      // finds nothing.
      job = std::move(due->second.job);
      timers_.erase(due);
    }
    job();
    ran = true;
  }
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  // Runs parallel to fds; slot 0 is the eventfd, and 0 is never a watch id because nextId_ starts
  // at 1.
  std::vector<WatchId> ids{0};
  // After work, only look: a job may have asked the loop to stop, or posted more.
  int timeout = ran ? 0 : static_cast<int>(wait.count());
  {
    std::lock_guard lk(mu_);
    if (!jobs_.empty()) timeout = 0;
    for (auto& [id, w] : watches_) {
      fds.push_back({w.fd, w.events, 0});
      ids.push_back(id);
    }
    // Only steady time passes at poll's pace; with another clock the given wait stands.
    if (timeout != 0 && !timers_.empty() && &clock_ == &Clock::steady()) {
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](auto& a, auto& b) { return a.second.at < b.second.at; })->second.at;
      // Rounded up: 0.4 ms left becomes 1 ms, where 0 would spin until the timer is due.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - clock_.now()).count();
      ms = std::max<int64_t>(ms, 0);
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
    }
  }
  int n = poll(fds.data(), fds.size(), timeout);
  if (n <= 0) return ran;
  if (fds[0].revents) {
    uint64_t v;
    // One read resets the counter to zero, however many posts added to it.
    [[maybe_unused]] auto r = read(wakeFd_, &v, sizeof v);
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    std::shared_ptr<Job> job;
    {
      std::lock_guard lk(mu_);
      // Looked up again because an earlier job of this pass may have unwatched it; the shared
      // pointer keeps a job alive that unwatches itself.
      auto it = watches_.find(ids[i]);
      if (it != watches_.end()) job = it->second.job;
    }
    if (job) {
      (*job)();
      ran = true;
    }
  }
  return ran;
}

void PollLoop::start() {
  stopping_ = false;
  thread_ = std::thread([this] {
    while (!stopping_) pass(std::chrono::milliseconds(-1));
  });
}

void PollLoop::stop() {
  if (!thread_.joinable()) return;
  // Set by a job, so jobs queued earlier still run and a blocked poll wakes up.
  post([this] { stopping_ = true; });
  thread_.join();
}

bool PollLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
  auto end = std::chrono::steady_clock::now() + realLimit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    // Waits at most 50 ms at a time, so done is asked again even when nothing wakes the loop.
    pass(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

void PollLoop::runUntilIdle() {
  while (pass(std::chrono::milliseconds(0))) {
  }
}

}  // namespace postvine
