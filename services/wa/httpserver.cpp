#include "services/wa/httpserver.hpp"

#include "common/format.hpp"
#include "services/wa/server.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"
#include "tandri/util/task.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <mutex>

namespace pv::wa {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool idle = true;
  tandri::Context::CancelFunc cancel;  // the running request's, if any
};

// The answer of one request on its connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& s, bool keepAlive, std::function<void()> onBroken)
      : s_(s), keepAlive_(keepAlive), onBroken_(std::move(onBroken)) {}

  void setHeader(std::string name, std::string value) override {
    if (!wroteHeader_) res_.set(name, value);
  }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    res_.result(static_cast<unsigned>(status));
  }
  void write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    body_.append(data);
  }
  bool canFlush() const override { return true; }
  void flush() override {
    if (broken_) {
      body_.clear();
      return;
    }
    beast::error_code ec;
    if (!streaming_) {
      streaming_ = true;
      http::response<http::empty_body> head;
      head.result(res_.result());
      for (const auto& f : res_) head.set(f.name_string(), f.value());
      head.chunked(true);
      head.keep_alive(keepAlive_);
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(s_, sr, ec);
    }
    if (!ec && !body_.empty()) net::write(s_, http::make_chunk(net::buffer(body_)), ec);
    body_.clear();
    if (ec) broke();
  }
  // Ends the answer; false when the connection cannot carry another request.
  bool finish() {
    beast::error_code ec;
    if (streaming_) {
      if (!broken_) {
        if (!body_.empty()) flush();
        if (!broken_) net::write(s_, http::make_chunk_last(), ec);
      }
    } else {
      if (!wroteHeader_) writeHeader(200);
      res_.body() = std::move(body_);
      res_.keep_alive(keepAlive_);
      res_.prepare_payload();
      http::write(s_, res_, ec);
    }
    if (ec) broke();
    return !broken_ && keepAlive_;
  }

 private:
  void broke() {
    if (!broken_ && onBroken_) onBroken_();
    broken_ = true;
  }
  tcp::socket& s_;
  bool keepAlive_;
  std::function<void()> onBroken_;
  http::response<http::string_body> res_{http::status::ok, 11};
  std::string body_;
  bool wroteHeader_ = false, streaming_ = false, broken_ = false;
};

// Ends `cancel` when the peer hangs up, until stopped. One poll(2) on the socket and an eventfd.
class HangupWatch {
 public:
  HangupWatch(int sock, tandri::Context::CancelFunc cancel) : efd_(::eventfd(0, EFD_CLOEXEC)) {
    // The task owns copies of what it touches: the watch may be gone once `done` has fired.
    tandri::go([efd = efd_, done = done_, sock, cancel = std::move(cancel)]() mutable {
      pollfd fds[2] = {{sock, POLLRDHUP, 0}, {efd, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) break;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          cancel();
          break;
        }
      }
      done.fire();
    });
  }
  ~HangupWatch() {
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    done_.wait();
    ::close(efd_);
  }

 private:
  int efd_;
  tandri::Signal done_;
};

void splitTarget(std::string_view target, Request& r) {
  size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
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

  Handler handler;
  PreCheck preCheck;

  void acceptLoop();
  void serveConn(std::shared_ptr<Conn> c);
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

void HttpServer::serve(Handler handler, PreCheck preCheck) {
  impl_->handler = std::move(handler);
  impl_->preCheck = std::move(preCheck);
  {
    std::lock_guard lk(impl_->mu);
    impl_->tasks++;
  }
  tandri::go([impl = impl_.get()] { impl->acceptLoop(); });
}

void HttpServer::Impl::acceptLoop() {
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
      continue;  // a failed connection (reset before accept, out of descriptors) is skipped
    }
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
  beast::flat_buffer buf;
  int fd = c->sock.native_handle();
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(boost::none);
    beast::error_code ec;
    {
      // Cut a connection whose headers do not arrive in time; shutdown(2) wakes the blocked read.
      tandri::Clock& clock = *settings.clock;
      auto timer = clock.schedule(clock.now() + settings.headerTimeout, [fd] { ::shutdown(fd, SHUT_RDWR); });
      http::read_header(c->sock, buf, p, ec);
      clock.cancel(timer);
    }
    if (ec) break;
    Request req;
    auto [ctx, cancel] = tandri::Context::background().withCancel();
    {
      std::lock_guard lk(mu);
      if (stopping) break;
      c->idle = false;
      c->cancel = cancel;
      active++;
    }
    auto& h = p.get();
    req.method = std::string(h.method_string());
    splitTarget(h.target(), req);
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool keepAlive = h.keep_alive();
    bool readBody = true;
    if (preCheck && preCheck(req)) {
      // Refused before its body: answer and close unless there is no body to skip.
      readBody = false;
      if (!p.is_done()) keepAlive = false;
    }
    if (readBody && !p.is_done()) {
      size_t limit = bodyLimit(req.path);
      if (p.content_length() && *p.content_length() > limit) {
        req.bodyTooLarge = true;
        keepAlive = false;
      } else {
        p.body_limit(limit);
        http::read(c->sock, buf, p, ec);
        if (ec == http::error::body_limit) {
          req.bodyTooLarge = true;
          keepAlive = false;
        } else if (ec) {
          std::lock_guard lk(mu);
          active--;
          cv.notify_all();
          break;
        }
      }
    }
    if (!req.bodyTooLarge && readBody) req.body = std::move(p.get().body());
    req.ctx = ctx;
    bool again;
    {
      ConnWriter w(c->sock, keepAlive, cancel);
      HangupWatch watch(fd, cancel);
      handler(req, w);
      again = w.finish();
    }
    cancel();
    {
      std::lock_guard lk(mu);
      c->idle = true;
      c->cancel = nullptr;
      active--;
      if (stopping) again = false;
      cv.notify_all();
    }
    if (!again) break;
  }
  beast::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard lk(mu);
    conns.remove(c);
  }
  c->sock.close(ec);
  taskDone();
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
  auto [ctx, cancel] = tandri::Context::background().withTimeout(m.settings.shutdownGrace, *m.settings.clock);
  auto reg = ctx.onDone([&m] {
    std::lock_guard lk(m.mu);
    m.cv.notify_all();
  });
  std::unique_lock lk(m.mu);
  m.cv.wait(lk, [&] { return m.active == 0 || ctx.done(); });
  lk.unlock();
  cancel();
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
