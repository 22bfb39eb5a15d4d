// One thread per connection with blocking Beast calls; stop() shuts every socket down so that
// held and stalled handlers return, then joins them.
#include "testing/feedserver/feed_server.hpp"

#include "common/format.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace postvine::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct FeedServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::ssl::context tls{net::ssl::context::tls_server};
  std::thread acceptThread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::map<std::string, int> counts;
  int total = 0;
  bool released = false;
  std::atomic<bool> stopping{false};
  std::set<int> fds;
  std::vector<std::thread> threads;

  void acceptLoop();
  void serve(tcp::socket sock);
};

void FeedServer::Impl::acceptLoop() {
  while (!stopping.load()) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) {
      if (stopping.load()) return;
      continue;
    }
    std::lock_guard l(m);
    if (stopping.load()) return;
    int fd = sock.native_handle();
    fds.insert(fd);
    threads.emplace_back([this, s = std::move(sock), fd]() mutable {
      serve(std::move(s));
      std::lock_guard l(m);
      fds.erase(fd);
    });
  }
}

void FeedServer::Impl::serve(tcp::socket sock) {
  beast::ssl_stream<tcp::socket> s(std::move(sock), tls);
  beast::error_code ec;
  s.handshake(net::ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(s, buf, req, ec);
  if (ec) return;
  std::string path(req.target().substr(0, req.target().find('?')));
  Route route{404, "not found"};
  {
    std::unique_lock l(m);
    ++counts[path];
    ++total;
    cv.notify_all();
    if (auto it = routes.find(path); it != routes.end()) route = it->second;
    if (route.held) cv.wait(l, [&] { return released || stopping.load(); });
    if (stopping.load()) return;
  }
  http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
  res.keep_alive(false);
  if (route.stallAfter < 0) {
    res.body() = route.body;
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(s, sr, ec);
    } else {
      http::write(s, res, ec);
    }
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  res.content_length(route.body.size());
  http::response_serializer<http::string_body> sr(res);
  http::write_header(s, sr, ec);
  net::write(s, net::buffer(route.body.data(), static_cast<size_t>(route.stallAfter)), ec);
  std::unique_lock l(m);
  cv.wait(l, [&] { return stopping.load(); });
}

FeedServer::FeedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FeedServer::~FeedServer() { stop(); }

pv::Result<std::unique_ptr<FeedServer>> FeedServer::start(const tandri::testing::TestCA& ca) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->tls.use_certificate_chain(net::buffer(ca.serverCertPEM), ec);
  if (!ec) impl->tls.use_private_key(net::buffer(ca.serverKeyPEM), net::ssl::context::pem, ec);
  if (ec) return pv::fail(pv::format("server certificate: %s", ec.message()));
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) return pv::fail(pv::format("listen: %s", ec.message()));
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FeedServer>(new FeedServer(std::move(impl)));
}

void FeedServer::set(const std::string& path, Route route) {
  std::lock_guard l(impl_->m);
  impl_->routes[path] = std::move(route);
}

void FeedServer::release() {
  std::lock_guard l(impl_->m);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::string FeedServer::url(const std::string& path) const {
  return pv::format("https://127.0.0.1:%d%s", impl_->acceptor.local_endpoint().port(), path);
}

int FeedServer::requests(const std::string& path) const {
  std::lock_guard l(impl_->m);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

int FeedServer::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->total;
}

void FeedServer::awaitRequests(int n) const {
  std::unique_lock l(impl_->m);
  impl_->cv.wait(l, [&] { return impl_->total >= n; });
}

void FeedServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->m);
    impl_->cv.notify_all();
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace postvine::testing
