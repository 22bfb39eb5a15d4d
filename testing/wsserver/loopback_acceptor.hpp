// LoopbackAcceptor: the listening half of the loopback test servers. It accepts on 127.0.0.1
// (port 0) and serves each connection with blocking calls on a thread of its own; stop() ends the
// accept loop, shuts every open connection down so that its handler returns, and joins them. A
// connection's thread also counts as joined work at exit (tandri/util/task.hpp).
// Included only by the test servers' own source files (it exposes Asio types).
#pragma once

#include "common/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tandri::testing {

class LoopbackAcceptor {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket)>;

  LoopbackAcceptor() = default;
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
  ~LoopbackAcceptor() { stop(); }

  // Binds, listens and starts accepting; every accepted connection runs `serve` on its thread.
  pv::Status listen(Serve serve);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool stopping() const { return stopping_.load(); }
  // Idempotent; returns once every connection's thread has ended.
  void stop();

 private:
  void acceptLoop();

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  Serve serve_;
  std::thread acceptThread_;
  std::mutex m_;
  std::vector<std::thread> threads_;
  std::set<int> fds_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tandri::testing
