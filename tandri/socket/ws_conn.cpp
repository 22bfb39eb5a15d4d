/*
 * Turns the session's channel-reporting operations into calls that block until a result arrives or
 * a Context ends. The blocking calls hand the session a channel of capacity 1 and wait on it, so a
 * caller that gives up still leaves room for the late result and the I/O thread never stalls. That
 * thread starts with the connection object, which is why dialling builds the object first. A
 * process-wide list of weak references lets exit shut down sessions without keeping them alive.
 */
#include "tandri/socket/ws_conn.hpp"

#include "common/format.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace tandri::detail {

namespace {

pv::Result<WsTarget> parseURL(const std::string& url) {
  WsTarget u;
  std::string_view s = url;
  if (s.starts_with("wss://")) {
    u.tls = true;
    s.remove_prefix(6);
  } else if (s.starts_with("ws://")) {
    s.remove_prefix(5);
  } else {
    return pv::fail(pv::format("malformed ws or wss URL %q", url));
  }
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return pv::fail(pv::format("malformed ws or wss URL %q", url));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return pv::fail(pv::format("malformed ws or wss URL %q", url));
  u.host = host;
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}

// Every live session, so that process exit can drop the connections still open: their read
// pumps and I/O threads then end and the exit handler's wait for joined work returns.
struct Sessions {
  std::mutex m;
  std::vector<std::weak_ptr<WsSession>> live;
  // Expired entries are swept on each add, so the list does not grow with every connection ever
  // made.
  void add(const std::shared_ptr<WsSession>& s) {
    static std::once_flag hooked;
    std::call_once(hooked, [this] { beforeExitJoin([this] { shutdownAll(); }); });
    std::lock_guard l(m);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(s);
  }
  // Strong references are gathered under the lock but shut down after it is released, so no
  // session code runs while `m` is held.
  void shutdownAll() {
    std::vector<std::shared_ptr<WsSession>> open;
    {
      std::lock_guard l(m);
      for (auto& w : live) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
    for (auto& s : open) s->shutdown();
  }
};

Sessions& sessions() {
  static Sessions* s = new Sessions();  // used at exit
  return *s;
}

// The outer result fails only when ctx ended first; the operation's own failure travels inside T,
// so callers check both layers.
template <class T>
pv::Result<T> await(const Context& ctx, const Chan<T>& ch) {
  std::optional<T> got;
  Select sel;
  sel.recv(ch, &got);
  int stop = sel.done(ctx);
  if (sel.wait() == stop) return pv::fail(ctx.err());
  return std::move(*got);
}

}  // namespace

WsConn::WsConn(std::shared_ptr<WsSession> session, Duration closeTimeout)
    : session_(std::move(session)), closeTimeout_(closeTimeout) {
  io_ = std::thread([s = session_, join = ExitJoin()]() mutable {
    s->run();
    s.reset();  // the session's TLS state may go with the last reference, before the join ends
  });
}

// Shutdown must precede the join: run() returns only once it has happened.
WsConn::~WsConn() {
  session_->shutdown();
  io_.join();
}

pv::Result<std::unique_ptr<WsConn>> WsConn::dial(const Context& ctx, const Options& opts) {
  auto target = parseURL(opts.url);
  if (!target) return pv::fail(target.error());
  target->headers = opts.headers;
  target->client = opts.client;
  target->readLimit = opts.readLimit;
  std::shared_ptr<WsSession> session;
  if (target->tls) {
    auto s = makeTlsSession(std::move(*target));
    if (!s) return pv::fail(s.error());
    session = std::move(*s);
  } else {
    session = makePlainSession(std::move(*target));
  }
  // Registered before dialling starts, so process exit can also cut short a dial in progress.
  sessions().add(session);
  std::unique_ptr<WsConn> conn(new WsConn(session, opts.closeTimeout));
  Chan<pv::Status> done(1);
  session->dial(done);
  auto r = await(ctx, done);
  if (!r) return pv::fail(r.error());  // `conn` drops the half-open connection
  if (!*r) return pv::fail(r->error());
  return conn;
}

// A message that arrives after ctx has ended goes to this call's abandoned channel; a later read
// does not see it.
pv::Result<WsMessage> WsConn::read(const Context& ctx) {
  Chan<pv::Result<WsMessage>> done(1);
  session_->read(done);
  auto r = await(ctx, done);
  if (!r) return pv::fail(r.error());
  return std::move(*r);
}

// On an idle connection the result may already be in the channel on return.
Chan<pv::Status> WsConn::write(pv::Bytes message) {
  Chan<pv::Status> done(1);
  session_->write(std::move(message), done);
  return done;
}

pv::Status WsConn::close(int code) {
  Chan<pv::Status> done(1);
  session_->close(code, done);
  auto [ctx, cancel] = Context::background().withTimeout(closeTimeout_);
  auto r = await(ctx, done);
  cancel();
  // The drop is requested even after a time-out, but its outcome is not awaited; the caller gets
  // the closing handshake's result.
  Chan<pv::Status> dropped(1);
  session_->drop(dropped);
  if (!r) return pv::fail(r.error());
  return *r;
}

pv::Status WsConn::drop() {
  Chan<pv::Status> done(1);
  session_->drop(done);
  auto r = done.recv(Context::background());
  if (!r) return pv::fail(r.error());
  return *r;
}

}  // namespace tandri::detail
