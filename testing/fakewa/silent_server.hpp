// A chat server that accepts TCP connections and then says nothing (a broken proxy, a captive
// portal, a stalled host): a loopback port whose connections are accepted and held open, unread
// and unanswered, until the server goes. Before listen() the port is bound but refuses
// connections, so a test can let a client fail at once first and then hang on the same address.
//
// Header-only test support; the accepting thread ends with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandri::testing {

class SilentServer {
 public:
  // Bound to a free loopback port; listening at once unless `refuseFirst`.
  explicit SilentServer(bool refuseFirst = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!refuseFirst) listen();
  }
  ~SilentServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // From now on connections are accepted (and then ignored).
  void listen() {
    (void)::listen(fd_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  int port() const { return port_; }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }
  // Waits until more than `before` connections have been accepted; false after `timeout`.
  bool waitAccepted(size_t before, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return held_.size() > before; });
  }
  size_t accepted() {
    std::lock_guard l(mu_);
    return held_.size();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      held_.push_back(c);
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
};

}  // namespace tandri::testing
