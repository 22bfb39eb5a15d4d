/*
 * Accepts loopback connections on one thread and runs the given handler for each on a thread of
 * its own. listen() stores the handler before the accept thread starts, so the threads read it
 * without a lock. m_ guards the list of threads and the set of open descriptors, through which
 * stop() reaches connections blocked in a read.
 */
#include "testing/wsserver/loopback_acceptor.hpp"

#include "common/format.hpp"
#include "tandri/util/task.hpp"

#include <sys/socket.h>

namespace tandri::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

pv::Status LoopbackAcceptor::listen(Serve serve) {
  serve_ = std::move(serve);
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(64, ec);
  // Each step ran only if the ones before it succeeded, so ec still holds the first failure.
  if (ec) return pv::fail(pv::format("listen: %s", ec.message()));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void LoopbackAcceptor::acceptLoop() {
  while (!stopping_.load()) {
    boost::system::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) {
      if (stopping_.load()) return;
      continue;
    }
    std::lock_guard l(m_);
    if (stopping_.load()) return;
    int fd = sock.native_handle();
    fds_.insert(fd);
    // Joined at exit like the client's own teardown: a test that exits with a connection open
    // must not have this thread freeing its TLS stream while OpenSSL cleans up.
    threads_.emplace_back([this, s = std::move(sock), fd, join = ExitJoin()]() mutable {
      serve_(std::move(s));
      std::lock_guard l(m_);
      fds_.erase(fd);
    });
  }
}

void LoopbackAcceptor::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without holding m_, because each connection thread takes it to remove its descriptor
  // before it ends.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace tandri::testing
