#include "apps/mac/core/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"

namespace postvine {
namespace {

constexpr size_t kMaxPathBytes = 103;  // the 104-byte path field of the Mac's address keeps a zero

using Kind = ControlFailure::Kind;

// The socket's folder must be a folder of the user's own that nobody else can write: whoever can
// write there could put a socket of their own in the agent's place. Reading and searching it give
// nothing (the socket still answers only its own user, below), so the usual 0755 of an agent made
// under umask 022 is accepted.
bool folderIsSafe(const std::string& path) {
  struct stat st{};
  auto dir = std::filesystem::path(path).parent_path();
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool peerIsUser(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

}  // namespace

class ControlSocket::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::string path, IoExecutor& q, Settings s, std::shared_ptr<std::atomic<bool>> connected)
      : path_(std::move(path)), q_(q), settings_(s), connected_(std::move(connected)),
        reconnectDelay_(s.firstReconnectDelay) {}
  // Calls still waiting when the client goes fail as `disconnected`, on the queue as ever, so no
  // awaiting coroutine is left hanging.
  ~Impl() {
    closeFd();
    if (fdToClose_ >= 0) close(fdToClose_);
    for (auto& [id, c] : calls_) {
      q_.post([done = std::move(c.done)]() mutable { done(pv::fail(ControlFailure::make(Kind::disconnected))); });
    }
  }

  // A job that runs `f` on the client's state under its lock, while the client lives, and then,
  // with the lock released, the completions and handlers that `f` left in `deferred_`, in order.
  // Every job, timer and descriptor watch of the client is one; so the state is only touched
  // under the lock, and, but for the caller's direct write (`tryWriteNow`), only on the queue,
  // where every callback runs too.
  template <class F>
  static Executor::Job locked(std::weak_ptr<Impl> weak, F f) {
    return [weak = std::move(weak), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) {
        std::vector<std::function<void()>> callbacks;
        {
          std::lock_guard lk(self->mu_);
          f(*self);
          callbacks.swap(self->deferred_);
        }
        for (auto& c : callbacks) c();
      }
    };
  }
  void later(std::function<void()> callback) { deferred_.push_back(std::move(callback)); }
  template <class F>
  void post(F f) {
    q_.post(locked(weak_from_this(), std::move(f)));
  }

  // Everything below runs with the lock held.
  struct Call {
    Completion done;
    TimePoint deadline;
    bool written = false;
  };
  struct Outgoing {
    std::string callId;  // empty for cancel requests, which nobody waits for
    std::string bytes;
    size_t offset = 0;
  };

  // A call posted to the queue (not connected, or the caller could not write at once).
  void submit(const std::string& id, std::string line, Duration timeout, Completion done) {
    --queuedSubmits_;
    if (auto st = connectIfNeeded(); !st) return later([done = std::move(done), e = st.error()] { done(pv::fail(e)); });
    addCall(id, timeout, std::move(done));
    out_.push_back({id, std::move(line), 0});
    // Writing is a job of its own, so that a cancellation queued behind this call still finds the
    // request unsent.
    post([](Impl& self) { self.flush(); });
  }

  // On the caller's thread: while connected with nothing waiting to be written (and no earlier
  // call still queued), the request is written here, so the queue is not woken for it and sees
  // only the reply. The lock is not held across the write (a reply may come back before the
  // writer runs again); while it is under way `writingDirectly_` keeps the queue from writing or
  // closing the descriptor and leaves that to whoever ends the write (`afterDirectWrite`). A
  // write that is not whole continues on the queue. Completions always run on the queue.
  // Answers false (and leaves `done` alone) when the call must go through the queue.
  static bool tryWriteNow(const std::shared_ptr<Impl>& self, const std::string& id, const std::string& line,
                          Duration timeout, Completion& done) {
    int fd;
    uint64_t connection;
    {
      std::unique_lock lk(self->mu_, std::try_to_lock);
      if (!lk || self->fd_ < 0 || !self->out_.empty() || self->queuedSubmits_ > 0 || self->writingDirectly_) {
        return false;
      }
      self->addCall(id, timeout, std::move(done));
      self->calls_.at(id).written = true;  // a cancellation from here on is followed by "cancel"
      self->writingDirectly_ = true;
      fd = self->fd_;
      connection = self->connection_;
    }
    ssize_t n;
    do {
      n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
      self->writingDirectly_ = false;
      if (self->deferredWork_.exchange(false)) self->post([](Impl& s) { s.afterDirectWrite(); });
      return true;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    self->post([id, line, sent, connection](Impl& s) {
      s.writingDirectly_ = false;
      s.deferredWork_ = false;
      // The rest goes first; a failed write fails there, in `flush`. On a connection that has
      // ended meanwhile the call has failed already and nothing is left to send.
      if (s.connection_ == connection && s.fd_ >= 0) {
        s.out_.push_front({id, line, sent});
        if (auto it = s.calls_.find(id); it != s.calls_.end() && sent == 0) it->second.written = false;
      }
      s.afterDirectWrite();
    });
    return true;
  }

  // What the queue had to leave while the caller wrote: closing an ended connection, writing
  // what was queued meanwhile (a "cancel", later requests).
  void afterDirectWrite() {
    if (fdToClose_ >= 0) {
      close(fdToClose_);
      fdToClose_ = -1;
    }
    flush();
  }
  // Called by the queue instead of writing or closing while a direct write is under way: the
  // writer, or the queue itself when the write ended meanwhile, then runs `afterDirectWrite`.
  void deferUntilDirectWriteEnds() {
    deferredWork_ = true;
    if (!writingDirectly_ && deferredWork_.exchange(false)) post([](Impl& s) { s.afterDirectWrite(); });
  }

  void addCall(const std::string& id, Duration timeout, Completion done) {
    TimePoint deadline = q_.clock().now() + timeout;
    calls_.emplace(id, Call{std::move(done), deadline});
    armTimeouts(deadline);
  }

  // One timer serves every call's time-out: it is armed for the earliest deadline it has to meet
  // and is not disarmed when calls end, so that a new call whose deadline is not earlier needs no
  // new timer, and so no wake of the queue (calls of one kind have equal time-outs). When it
  // fires, it times out every call that is due and is armed again for the earliest call left.
  void armTimeouts(TimePoint deadline) {
    if (timeoutTimer_ && timeoutAt_ <= deadline) return;
    if (timeoutTimer_) q_.cancelTimer(timeoutTimer_);
    timeoutAt_ = deadline;
    timeoutTimer_ = q_.postAfter(deadline - q_.clock().now(), locked(weak_from_this(), [](Impl& self) {
                                   self.timeoutTimer_ = 0;
                                   self.timeOutDueCalls();
                                 }));
  }
  void timeOutDueCalls() {
    TimePoint now = q_.clock().now();
    std::vector<std::string> due;
    for (auto& [id, c] : calls_)
      if (c.deadline <= now) due.push_back(id);
    for (auto& id : due) giveUp(id, ControlFailure::make(Kind::timedOut));
    std::optional<TimePoint> next;
    for (auto& [id, c] : calls_)
      if (!next || c.deadline < *next) next = c.deadline;
    if (next) armTimeouts(*next);
  }

  void cancel(const std::string& id) { giveUp(id, errCancelled()); }

  void giveUp(const std::string& id, pv::Error err) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    bool written = it->second.written || startedWriting(id);
    if (!written) dropUnsent(id);
    finish(id, pv::fail(std::move(err)));
    if (!written) return;  // the agent never saw it: nothing to cancel
    auto line = encodeRequest(newRequestId(), "cancel", Dict{{"id", id}});
    if (!line) return;
    if (fd_ < 0) return disconnect();
    out_.push_back({"", std::move(*line), 0});
    flush();
  }

  void finish(const std::string& id, pv::Result<Any> result) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    auto done = std::move(it->second.done);
    calls_.erase(it);
    later([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  }

  void flush() {
    if (writingDirectly_) return deferUntilDirectWriteEnds();
    while (fd_ >= 0 && !out_.empty()) {
      Outgoing& o = out_.front();
      ssize_t n = send(fd_, o.bytes.data() + o.offset, o.bytes.size() - o.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writeWatch_) writeWatch_ = q_.watchWritable(fd_, locked(weak_from_this(), [](Impl& self) { self.flush(); }));
        return;
      }
      if (n < 0) {
        std::string id = o.callId;
        if (!id.empty()) finish(id, pv::fail(ControlFailure::make(Kind::disconnected)));
        return disconnect();
      }
      o.offset += static_cast<size_t>(n);
      if (o.offset == o.bytes.size()) {
        if (auto it = calls_.find(o.callId); it != calls_.end()) it->second.written = true;
        out_.pop_front();
      }
    }
    if (out_.empty() && writeWatch_) {
      q_.unwatch(writeWatch_);
      writeWatch_ = 0;
    }
  }

  pv::Status connectIfNeeded() {
    if (fd_ >= 0) return {};
    auto notRunning = [] { return pv::fail(ControlFailure::make(Kind::notRunning)); };
    if (path_.size() > kMaxPathBytes) return notRunning();
    if (!folderIsSafe(path_)) return notRunning();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return notRunning();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsUser(fd)) {
      close(fd);
      return notRunning();
    }
    fd_ = fd;
    framer_.clear();
    reconnectDelay_ = settings_.firstReconnectDelay;
    readWatch_ = q_.watchReadable(fd_, locked(weak_from_this(), [](Impl& self) { self.readable(); }));
    connected_->store(true);
    Log::socket().info("control socket connected");
    for (auto& [id, h] : connectHandlers_) later(h);
    return {};
  }

  void readable() {
    if (fd_ < 0) return;
    readBuf_.resize(settings_.readChunk);
    ssize_t n = recv(fd_, readBuf_.data(), readBuf_.size(), 0);
    if (n == 0) return disconnect();
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return disconnect();
    }
    for (auto& line : framer_.push(std::string_view(readBuf_.data(), static_cast<size_t>(n)))) handle(line);
    if (framer_.overflow()) disconnect();
  }

  void handle(const std::string& line) {
    auto parsed = classifyLine(line);
    if (std::holds_alternative<UnreadableLine>(parsed)) {
      Log::socket().error("control socket: unreadable line");
    } else if (auto* e = std::get_if<EventLine>(&parsed)) {
      auto it = listeners_.find(e->name);
      if (it == listeners_.end()) return;
      for (auto& [id, h] : it->second) later([h = h, data = e->data] { h(data); });
    } else if (auto* r = std::get_if<ReplyLine>(&parsed)) {
      finish(r->id, std::move(r->result));
    }
  }

  void disconnect() {
    if (fd_ < 0) return;
    closeFd();
    framer_.clear();
    out_.clear();
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, c] : calls) {
      later([done = std::move(c.done)] { done(pv::fail(ControlFailure::make(Kind::disconnected))); });
    }
    Log::socket().info("control socket disconnected");
    scheduleReconnect();
  }

  void scheduleReconnect() {
    if (reconnectScheduled_ || (listeners_.empty() && connectHandlers_.empty())) return;
    reconnectScheduled_ = true;
    Duration wait = reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, settings_.maxReconnectDelay);
    q_.postAfter(wait, locked(weak_from_this(), [](Impl& self) {
                   self.reconnectScheduled_ = false;
                   if (self.fd_ < 0 && !self.connectIfNeeded()) self.scheduleReconnect();
                 }));
  }

  void addListener(const std::string& event, SubscriptionId id, EventHandler h) {
    listeners_[event][id] = std::move(h);
    if (fd_ < 0) (void)connectIfNeeded();
    if (fd_ < 0) scheduleReconnect();
  }

  void removeListener(const std::string& event, SubscriptionId id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) listeners_.erase(it);
  }

  void addConnectHandler(SubscriptionId id, std::function<void()> h) {
    connectHandlers_[id] = h;
    if (fd_ < 0) {
      (void)connectIfNeeded();  // runs every connect handler, this one included
    } else {
      later(h);
    }
    if (fd_ < 0) scheduleReconnect();
  }

  IoExecutor& queue() { return q_; }
  const Settings& settings() const { return settings_; }
  // Calls posted to the queue whose `submit` has not run yet, and resets not yet run: while any
  // waits, a caller does not write directly.
  std::atomic<int> queuedSubmits_{0};

 private:
  bool startedWriting(const std::string& id) const {
    return !out_.empty() && out_.front().callId == id && out_.front().offset > 0;
  }
  void dropUnsent(const std::string& id) {
    for (auto it = out_.begin(); it != out_.end(); ++it) {
      if (it->callId == id && it->offset == 0) {
        out_.erase(it);
        return;
      }
    }
  }
  void closeFd() {
    if (readWatch_) q_.unwatch(readWatch_);
    if (writeWatch_) q_.unwatch(writeWatch_);
    readWatch_ = writeWatch_ = 0;
    if (fd_ >= 0 && writingDirectly_) {
      fdToClose_ = fd_;  // not while a caller writes to it: the number could be reused
      deferUntilDirectWriteEnds();
    } else if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
    ++connection_;
    connected_->store(false);
  }

  std::mutex mu_;
  const std::string path_;
  IoExecutor& q_;
  const Settings settings_;
  std::shared_ptr<std::atomic<bool>> connected_;
  int fd_ = -1;
  IoExecutor::WatchId readWatch_ = 0, writeWatch_ = 0;
  LineFramer framer_;
  std::string readBuf_;
  std::deque<Outgoing> out_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::map<SubscriptionId, EventHandler>> listeners_;
  std::map<SubscriptionId, std::function<void()>> connectHandlers_;
  std::vector<std::function<void()>> deferred_;
  Duration reconnectDelay_;
  bool reconnectScheduled_ = false;
  Executor::TimerId timeoutTimer_ = 0;
  TimePoint timeoutAt_;
  // A caller's direct write (`tryWriteNow`) and what the queue left for its end.
  std::atomic<bool> writingDirectly_{false};
  std::atomic<bool> deferredWork_{false};
  int fdToClose_ = -1;
  uint64_t connection_ = 0;  // counts ended connections
};

namespace {
std::atomic<ControlSocket::SubscriptionId> nextSubscription{1};

void postRemoval(const std::shared_ptr<ControlSocket::Impl>& impl, std::string event, ControlSocket::SubscriptionId id) {
  impl->post([event = std::move(event), id](ControlSocket::Impl& self) { self.removeListener(event, id); });
}
}  // namespace

ControlSocket::ControlSocket(std::string path, IoExecutor& queue, Settings settings)
    : connected_(std::make_shared<std::atomic<bool>>(false)) {
  impl_ = std::make_shared<Impl>(std::move(path), queue, settings, connected_);
}

ControlSocket::ControlSocket(std::string path, IoExecutor& queue) : ControlSocket(std::move(path), queue, Settings{}) {}

ControlSocket::~ControlSocket() = default;

ControlSocket& ControlSocket::shared() {
  static PollLoop* loop = [] {
    auto* l = new PollLoop();
    l->start();
    return l;
  }();
  static ControlSocket* s = new ControlSocket(AppConfig::controlSocketPath(), *loop);
  return *s;
}

void ControlSocket::callRaw(std::string method, Dict params, Duration timeout, CancelToken token, Completion done) {
  std::string id = newRequestId();
  auto line = encodeRequest(id, method, params);
  if (!line) return done(pv::fail(line.error()));
  if (token.cancelled()) return done(pv::fail(errCancelled()));
  std::weak_ptr<Impl> weak = impl_;
  // The cancellation registration lives until the call is finished, whichever way that happens;
  // the call may finish on the queue before the registration is even made.
  struct RegBox {
    std::mutex mu;
    CancelToken::Registration reg;
    bool finished = false;
  };
  auto box = std::make_shared<RegBox>();
  auto finished = [done = std::move(done), box](pv::Result<Any> r) mutable {
    {
      std::lock_guard lk(box->mu);
      box->finished = true;
      box->reg.reset();
    }
    done(std::move(r));
  };
  Completion completion = std::move(finished);
  if (impl_->queue().isCurrent() || !Impl::tryWriteNow(impl_, id, *line, timeout, completion)) {
    ++impl_->queuedSubmits_;
    impl_->post([id, line = std::move(*line), timeout, completion = std::move(completion)](Impl& self) mutable {
      self.submit(id, std::move(line), timeout, std::move(completion));
    });
  }
  // Registered after the submission was written or posted, so a cancellation always finds the
  // call's state on the queue (queued, written or finished).
  auto reg = token.onCancel([weak, id] {
    if (auto self = weak.lock()) self->post([id](Impl& s) { s.cancel(id); });
  });
  std::lock_guard lk(box->mu);
  if (!box->finished) box->reg = std::move(reg);
}

ControlSocket::CallAwaiter ControlSocket::callRaw(std::string method, Dict params, std::optional<Duration> timeout,
                                                  CancelToken token, Executor* resumeOn) {
  return CallAwaiter(*this, std::move(method), std::move(params), timeout.value_or(impl_->settings().defaultTimeout),
                     std::move(token), resumeOn ? *resumeOn : MainActor::executor());
}

Task<pv::Result<Dict>> ControlSocket::call(std::string method, Dict params, std::optional<Duration> timeout,
                                           CancelToken token) {
  auto r = co_await callRaw(std::move(method), std::move(params), timeout, std::move(token));
  if (!r) co_return pv::fail(r.error());
  if (auto d = r->get<Dict>()) co_return *d;
  co_return Dict{};
}

ControlSocket::SubscriptionId ControlSocket::on(std::string event, EventHandler handler) {
  SubscriptionId id = nextSubscription++;
  impl_->post([event = std::move(event), id, handler = std::move(handler)](Impl& self) mutable {
    self.addListener(event, id, std::move(handler));
  });
  return id;
}

EventStream ControlSocket::subscribe(std::string event) {
  SubscriptionId id = nextSubscription++;
  std::weak_ptr<Impl> weak = impl_;
  // The listener owns the producer side: removing it, or the client going away, ends the stream.
  auto [stream, feed] = EventStream::make([weak, event, id] {
    if (auto self = weak.lock()) postRemoval(self, event, id);
  });
  impl_->post([event = std::move(event), id, feed = std::move(feed)](Impl& self) mutable {
    self.addListener(event, id, [feed](const Dict& d) { feed->yield(d); });
  });
  return std::move(stream);
}

void ControlSocket::off(std::string event, SubscriptionId id) { postRemoval(impl_, std::move(event), id); }

ControlSocket::SubscriptionId ControlSocket::onConnect(std::function<void()> handler) {
  SubscriptionId id = nextSubscription++;
  impl_->post([id, handler = std::move(handler)](Impl& self) mutable { self.addConnectHandler(id, std::move(handler)); });
  return id;
}

void ControlSocket::reset() {
  // Counted as queued work, so that a call made after `reset` waits for the disconnect instead of
  // being written directly on the connection that is about to close.
  ++impl_->queuedSubmits_;
  impl_->post([](Impl& self) {
    --self.queuedSubmits_;
    self.disconnect();
  });
}

}  // namespace postvine
