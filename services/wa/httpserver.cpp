#include "services/wa/httpserver.hpp"

#include "common/format.hpp"
#include "services/wa/httpconn.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/task.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace pv::wa {

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool idle = true;
  tandri::Context::CancelFunc cancel;  // the running request's, if any
};

// Accept failures that only say "not now": the process or the system is out of descriptors or
// memory. The listener itself is fine.
bool resourceShortage(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  Settings settings;
  net::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  int active = 0;  // requests in progress
  int tasks = 0;   // connection tasks and the accept task
  bool stopping = false;
  // Ends with shutdown: cuts the accept loop's back-off short.
  std::pair<tandri::Context, tandri::Context::CancelFunc> stop = tandri::Context::background().withCancel();

  Handler handler;

  void acceptLoop();
  void serveConn(std::shared_ptr<Conn> c);
  // The requests of one connection, until it cannot carry another; true when input may be left
  // unread (the connection then closes the lingering way).
  bool serveRequests(Conn& c);
  void taskDone() {
    std::lock_guard lk(mu);
    tasks--;
    cv.notify_all();
  }
};

pv::Result<std::unique_ptr<HttpServer>> HttpServer::listen(int port, Settings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return pv::fail(pv::format("listen tcp 127.0.0.1:%d: %s", port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

int HttpServer::port() const { return impl_->port; }

void HttpServer::serve(Handler handler) {
  impl_->handler = std::move(handler);
  {
    std::lock_guard lk(impl_->mu);
    impl_->tasks++;
  }
  tandri::go([impl = impl_.get()] { impl->acceptLoop(); });
}

void HttpServer::Impl::acceptLoop() {
  constexpr tandri::Duration kFirstBackoff = std::chrono::milliseconds(5), kMaxBackoff = std::chrono::seconds(1);
  tandri::Duration backoff{};
  for (;;) {
    tcp::socket s(io);
    beast::error_code ec;
    acceptor.accept(s, ec);
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    if (ec) {
      if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument) break;
      if (resourceShortage(ec)) {
        // The pending connection stays in the backlog; retrying at once would only spin.
        backoff = backoff == tandri::Duration{} ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
        auto [wait, cancel] = stop.first.withTimeout(backoff, *settings.clock);
        wait.wait();
        cancel();
      }
      continue;  // a connection reset before its accept is skipped
    }
    backoff = {};
    auto c = std::make_shared<Conn>(std::move(s));
    {
      std::lock_guard lk(mu);
      conns.push_back(c);
      tasks++;
    }
    tandri::go([this, c] { serveConn(c); });
  }
  taskDone();
}

void HttpServer::Impl::serveConn(std::shared_ptr<Conn> c) {
  bool linger = false;  // unread input may follow: close the lingering way
  try {
    linger = serveRequests(*c);
  } catch (...) {
    // Nothing may leave a connection task (it would end the process). What failed is unknown:
    // the connection goes, the server goes on.
    linger = true;
  }
  if (linger) {
    lingerClose(c->sock, settings);
  } else {
    beast::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  {
    std::lock_guard lk(mu);
    conns.remove(c);
  }
  beast::error_code ec;
  c->sock.close(ec);
  taskDone();
}

bool HttpServer::Impl::serveRequests(Conn& c) {
  WireBuffer buf(MaxReadBuffer);
  int fd = c.sock.native_handle();
  for (;;) {
    beast::error_code ec;
    // Between requests the connection may stay idle for as long as the client likes.
    if (buf.size() == 0) {
      c.sock.wait(tcp::socket::wait_read, ec);
      if (ec) return false;
    }
    WireParser p;
    p.header_limit(MaxHeaderBytes);
    p.body_limit(boost::none);  // each route sets its own when it reads the body
    {
      // Cut a connection whose headers do not arrive in time.
      FdDeadline deadline(*settings.clock, settings.headerTimeout, fd, SHUT_RDWR);
      ec = readHead(c.sock, buf, p);
    }
    // The raw header bytes, the bearer token among them, leave the buffer's memory now.
    buf.shrink_to_fit();
    if (ec) {
      auto refusal = refusalOf(ec);
      if (refusal) writeRefusal(c.sock, *refusal);
      return refusal.has_value();
    }
    const bool head = p.get().method() == http::verb::head;
    // A body that cannot be framed hides where the next request begins: none is read.
    if (auto refusal = framingRefusal(p)) {
      writeRefusal(c.sock, *refusal, head);
      return true;
    }
    auto [ctx, cancel] = tandri::Context::background().withCancel();
    {
      std::lock_guard lk(mu);
      if (stopping) return false;
      c.idle = false;
      c.cancel = cancel;
      active++;
    }
    // Whatever happens below, the request is over when this ends.
    struct Done {
      Impl& m;
      Conn& c;
      tandri::Context::CancelFunc& cancel;
      ~Done() {
        cancel();
        std::lock_guard lk(m.mu);
        c.idle = true;
        c.cancel = nullptr;
        m.active--;
        m.cv.notify_all();
      }
    } done{*this, c, cancel};
    auto& h = p.get();
    Request req = requestOf(h);
    bool expectContinue = h.version() >= 11 && equalFold(req.header("Expect"), "100-continue");
    WireBody body(c.sock, buf, p, expectContinue);
    req.source = &body;
    req.ctx = ctx;
    bool again;
    {
      ConnWriter w(c.sock, h.version(), head, cancel);
      HangupWatch watch(fd, cancel);
      try {
        handler(req, w);
      } catch (...) {
        // A handler that throws has no answer to give: 500, unless its answer has begun.
        w.fail();
      }
      again = w.finish(h.keep_alive() && body.complete());
    }
    if (!body.complete()) return true;
    std::lock_guard lk(mu);
    if (stopping || !again) return false;
  }
}

void HttpServer::shutdown() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.stopping) return;
    m.stopping = true;
    ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    for (auto& c : m.conns) {
      if (c->idle) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    }
  }
  m.stop.second();
  // Not a structured binding: clang 14 lets no lambda name one.
  auto grace = tandri::Context::background().withTimeout(m.settings.shutdownGrace, *m.settings.clock);
  const tandri::Context& ctx = grace.first;
  auto reg = ctx.onDone([&m] {
    std::lock_guard lk(m.mu);
    m.cv.notify_all();
  });
  std::unique_lock lk(m.mu);
  m.cv.wait(lk, [&] { return m.active == 0 || ctx.done(); });
  lk.unlock();
  grace.second();
}

void HttpServer::close() {
  if (!impl_) return;
  shutdown();
  Impl& m = *impl_;
  std::unique_lock lk(m.mu);
  for (auto& c : m.conns) {
    ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    if (c->cancel) c->cancel();
  }
  m.cv.wait(lk, [&] { return m.tasks == 0; });
  lk.unlock();
  beast::error_code ec;
  m.acceptor.close(ec);
}

}  // namespace pv::wa
