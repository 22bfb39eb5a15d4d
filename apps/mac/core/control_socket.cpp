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

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"

namespace postvine {
namespace {

constexpr size_t kMaxPathBytes = 103;  // the 104-byte path field of the Mac's address keeps a zero

using Kind = ControlFailure::Kind;

// The socket's folder must be the user's own and closed to others: whoever can write there could
// put a socket of their own in the agent's place.
bool folderIsPrivate(const std::string& path) {
  struct stat st{};
  auto dir = std::filesystem::path(path).parent_path();
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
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
  ~Impl() { closeFd(); }

  // Everything below runs on the queue.
  struct Call {
    Completion done;
    Executor::TimerId timer = 0;
    bool written = false;
  };
  struct Outgoing {
    std::string callId;  // empty for cancel requests, which nobody waits for
    std::string bytes;
    size_t offset = 0;
  };

  void submit(const std::string& id, std::string line, Duration timeout, Completion done) {
    if (auto st = connectIfNeeded(); !st) return done(pv::fail(st.error()));
    auto weak = weak_from_this();
    Call c{std::move(done), q_.postAfter(timeout, [weak, id] {
             if (auto self = weak.lock()) self->giveUp(id, ControlFailure::make(Kind::timedOut));
           })};
    calls_.emplace(id, std::move(c));
    out_.push_back({id, std::move(line), 0});
    // Writing is a job of its own, so that a cancellation queued behind this call still finds the
    // request unsent.
    q_.post([weak] {
      if (auto self = weak.lock()) self->flush();
    });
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
    q_.cancelTimer(it->second.timer);
    auto done = std::move(it->second.done);
    calls_.erase(it);
    done(std::move(result));
  }

  void flush() {
    while (fd_ >= 0 && !out_.empty()) {
      Outgoing& o = out_.front();
      ssize_t n = send(fd_, o.bytes.data() + o.offset, o.bytes.size() - o.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writeWatch_) {
          auto weak = weak_from_this();
          writeWatch_ = q_.watchWritable(fd_, [weak] {
            if (auto self = weak.lock()) self->flush();
          });
        }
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
    if (!folderIsPrivate(path_)) return notRunning();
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
    auto weak = weak_from_this();
    readWatch_ = q_.watchReadable(fd_, [weak] {
      if (auto self = weak.lock()) self->readable();
    });
    connected_->store(true);
    Log::socket().info("control socket connected");
    auto handlers = connectHandlers_;  // a handler may add or remove others
    for (auto& [id, h] : handlers) h();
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
    int fdBefore = fd_;
    for (auto& line : framer_.push(std::string_view(readBuf_.data(), static_cast<size_t>(n)))) {
      handle(line);
      if (fd_ != fdBefore) return;  // a handler reset the connection; the rest belongs to it
    }
    if (framer_.overflow()) disconnect();
  }

  void handle(const std::string& line) {
    auto parsed = classifyLine(line);
    if (std::holds_alternative<UnreadableLine>(parsed)) {
      Log::socket().error("control socket: unreadable line");
    } else if (auto* e = std::get_if<EventLine>(&parsed)) {
      auto it = listeners_.find(e->name);
      if (it == listeners_.end()) return;
      auto handlers = it->second;
      for (auto& [id, h] : handlers) h(e->data);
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
      q_.cancelTimer(c.timer);
      c.done(pv::fail(ControlFailure::make(Kind::disconnected)));
    }
    Log::socket().info("control socket disconnected");
    scheduleReconnect();
  }

  void scheduleReconnect() {
    if (reconnectScheduled_ || (listeners_.empty() && connectHandlers_.empty())) return;
    reconnectScheduled_ = true;
    Duration wait = reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, settings_.maxReconnectDelay);
    auto weak = weak_from_this();
    q_.postAfter(wait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->reconnectScheduled_ = false;
      if (self->fd_ < 0 && !self->connectIfNeeded()) self->scheduleReconnect();
    });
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
      h();
    }
    if (fd_ < 0) scheduleReconnect();
  }

  IoExecutor& queue() { return q_; }
  const Settings& settings() const { return settings_; }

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
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    connected_->store(false);
  }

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
  Duration reconnectDelay_;
  bool reconnectScheduled_ = false;
};

namespace {
std::atomic<ControlSocket::SubscriptionId> nextSubscription{1};

void postRemoval(const std::shared_ptr<ControlSocket::Impl>& impl, std::string event, ControlSocket::SubscriptionId id) {
  std::weak_ptr<ControlSocket::Impl> weak = impl;
  impl->queue().post([weak, event = std::move(event), id] {
    if (auto self = weak.lock()) self->removeListener(event, id);
  });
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
  impl_->queue().post([weak, id, line = std::move(*line), timeout, finished = std::move(finished)]() mutable {
    if (auto self = weak.lock()) self->submit(id, std::move(line), timeout, std::move(finished));
  });
  // Registered after the submission was posted, so a cancellation always finds the call's state on
  // the queue (queued, written or finished).
  auto reg = token.onCancel([weak, id] {
    if (auto self = weak.lock()) self->queue().post([weak, id] {
      if (auto s = weak.lock()) s->cancel(id);
    });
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
  std::weak_ptr<Impl> weak = impl_;
  impl_->queue().post([weak, event = std::move(event), id, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) self->addListener(event, id, std::move(handler));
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
  impl_->queue().post([weak, event = std::move(event), id, feed = std::move(feed)]() mutable {
    if (auto self = weak.lock()) self->addListener(event, id, [feed](const Dict& d) { feed->yield(d); });
  });
  return std::move(stream);
}

void ControlSocket::off(std::string event, SubscriptionId id) { postRemoval(impl_, std::move(event), id); }

ControlSocket::SubscriptionId ControlSocket::onConnect(std::function<void()> handler) {
  SubscriptionId id = nextSubscription++;
  std::weak_ptr<Impl> weak = impl_;
  impl_->queue().post([weak, id, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) self->addConnectHandler(id, std::move(handler));
  });
  return id;
}

void ControlSocket::reset() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->queue().post([weak] {
    if (auto self = weak.lock()) self->disconnect();
  });
}

}  // namespace postvine
