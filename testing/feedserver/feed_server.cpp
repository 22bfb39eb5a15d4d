// One thread per connection with blocking Beast calls; stop() shuts every socket down so that
// held and stalled handlers return, then joins them.
#include "testing/feedserver/feed_server.hpp"

#include "common/format.hpp"
#include "testing/wsserver/loopback_acceptor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// `m` guards the maps, `total` and `released`. One `cv` carries all wake-ups (request counted,
// body cut short, release, stop), so each waiter rechecks its own predicate. `listener` is
// declared last and so destroyed first, while the mutex and maps its handlers use still exist.
struct FeedServer::Impl {
  net::ssl::context tls{net::ssl::context::tls_server};
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::map<std::string, int> counts;
  std::map<std::string, int> cutShort;
  int total = 0;
  bool released = false;
  std::atomic<bool> stopping{false};
  tandri::testing::LoopbackAcceptor listener;

  void serve(tcp::socket sock);
};

// A failed handshake or read returns before anything is counted, so the counts hold only requests
// read in full.
void FeedServer::Impl::serve(tcp::socket sock) {
  beast::ssl_stream<tcp::socket> s(std::move(sock), tls);
  beast::error_code ec;
  s.handshake(net::ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(s, buf, req, ec);
  if (ec) return;
  // The query is cut off, so "/feed?x=1" is counted and looked up as "/feed"; without a '?' the
  // whole target is kept.
  std::string path(req.target().substr(0, req.target().find('?')));
  Route route{404, "not found"};
  {
    std::unique_lock l(m);
    // Counted before the hold, so a test can wait for the request to arrive and only then release
    // it.
    ++counts[path];
    ++total;
    cv.notify_all();
    if (auto it = routes.find(path); it != routes.end()) route = it->second;
    if (route.held) cv.wait(l, [&] { return released || stopping.load(); });
    if (stopping.load()) return;
  }
  http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
  res.keep_alive(false);
  if (route.stallAfter < 0 && route.declaredLength < 0 && route.dripBytes == 0) {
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
  // The length goes out as declared while the body is written separately below: 5 bytes under a
  // declared 100 leave the client 95 short when the connection closes.
  res.content_length(route.declaredLength >= 0 ? static_cast<std::uint64_t>(route.declaredLength) : route.body.size());
  http::response_serializer<http::string_body> sr(res);
  http::write_header(s, sr, ec);
  const size_t sent = route.stallAfter >= 0 ? std::min(route.body.size(), static_cast<size_t>(route.stallAfter)) : route.body.size();
  // A 10-byte body with dripBytes 4 goes out as 4, 4 and 2 with two pauses; without a drip it is
  // one write. With nothing to send the loop is skipped, so a zero piece can't spin.
  const size_t piece = route.dripBytes > 0 ? route.dripBytes : sent;
  for (size_t at = 0; at < sent && !ec;) {
    const size_t n = std::min(piece, sent - at);
    net::write(s, net::buffer(route.body.data() + at, n), ec);
    at += n;
    if (route.dripBytes > 0 && at < sent) {
      std::unique_lock l(m);
      // The wait doubles as the pause between pieces; its predicate turns true only on the stop,
      // which ends the drip early.
      if (cv.wait_for(l, std::chrono::milliseconds(route.dripEveryMs), [&] { return stopping.load(); })) return;
    }
  }
  // A client that closed shows up as a failed write. Socket buffers can still accept data after it
  // stops reading, so the count may rise late.
  if (ec) {
    std::lock_guard l(m);
    ++cutShort[path];
    cv.notify_all();
    return;
  }
  if (route.stallAfter < 0) {
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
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
  // The handlers keep this raw pointer: moving the unique_ptr leaves Impl where it is, and the
  // destructor calls stop() before Impl is freed.
  Impl* raw = impl.get();
  if (auto st = impl->listener.listen([raw](tcp::socket sock) { raw->serve(std::move(sock)); }); !st) {
    return pv::fail(st.error());
  }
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
  return pv::format("https://127.0.0.1:%d%s", impl_->listener.port(), path);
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

// `total` only grows, so `n` counts from the server's start, not from this call, and there is no
// time limit.
void FeedServer::awaitRequests(int n) const {
  std::unique_lock l(impl_->m);
  impl_->cv.wait(l, [&] { return impl_->total >= n; });
}

bool FeedServer::awaitCutShort(const std::string& path, int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, limit, [&] {
    auto it = impl_->cutShort.find(path);
    return it != impl_->cutShort.end() && it->second >= n;
  });
}

void FeedServer::stop() {
  // Held and stalled handlers wait on `cv` for the stop; the listener then shuts their sockets
  // down and joins them.
  {
    // Set under the lock so that a handler between checking its predicate and sleeping can't miss
    // the wake-up. The lock is dropped before listener.stop() because the woken handlers need it
    // to leave their waits.
    std::lock_guard l(impl_->m);
    if (impl_->stopping.exchange(true)) return;
    impl_->cv.notify_all();
  }
  impl_->listener.stop();
}

}  // namespace postvine::testing
