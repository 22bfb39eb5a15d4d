/*
 * Serves newline-separated JSON requests from one thread, which sleeps in poll() on a wake pipe,
 * the listening socket and the clients. Test threads leave bytes or a close request under mu_ and
 * then write to the pipe, so client sockets are written by the serving thread alone. Each
 * complete, non-empty line goes to handleLine, which records it, runs the script for its method
 * and replies at once or queues the reply in later_.
 */
#include "testing/fakeagent/fake_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace postvine::testing {

FakeAgent::FakeAgent(std::string path) : path_(std::move(path)) {
  // Non-blocking, because serve() reads the pipe until it is empty and would otherwise hang on the
  // last read.
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
}

FakeAgent::~FakeAgent() {
  stop();
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void FakeAgent::script(const std::string& method, Script s) {
  std::lock_guard lk(mu_);
  scripts_[method] = std::move(s);
}

void FakeAgent::start() {
  auto dir = std::filesystem::path(path_).parent_path();
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0700);
  // bind() fails when the path already exists, for instance as a socket file left by an earlier
  // run.
  unlink(path_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed addr and the limit of one byte less than the array leave
  // one in place.
  path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake agent: cannot listen at " + path_);
  }
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
}

void FakeAgent::stop() {
  // Not joinable means never started or already stopped, so the destructor can call this after a
  // test did.
  if (!thread_.joinable()) return;
  // The flag is set before the wake, so the loop sees it when poll() returns. The join then comes
  // before the descriptors are closed, as the thread may use them until it ends.
  stopping_ = true;
  wake();
  thread_.join();
  close(listenFd_);
  listenFd_ = -1;
  std::lock_guard lk(mu_);
  for (auto& [fd, buf] : clients_) close(fd);
  clients_.clear();
  unlink(path_.c_str());
  cv_.notify_all();
}

void FakeAgent::closeClients() {
  {
    std::lock_guard lk(mu_);
    closeRequested_ = true;
  }
  wake();
}

void FakeAgent::push(const std::string& bytes) {
  {
    std::lock_guard lk(mu_);
    outbox_.push_back(bytes);
  }
  wake();
}

void FakeAgent::pushEvent(const std::string& name, const std::string& dataJson) {
  // The name is escaped by dump(), but dataJson is inserted as it stands, so it must be valid JSON
  // without line breaks.
  push("{\"event\":" + nlohmann::json(name).dump() + ",\"data\":" + dataJson + "}\n");
}

std::vector<FakeAgent::Request> FakeAgent::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeAgent::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

bool FakeAgent::waitForClients(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return clients_.size() >= n; });
}

size_t FakeAgent::clientCount() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

size_t FakeAgent::acceptedCount() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

void FakeAgent::wake() {
  char c = 1;
  // A failed write to a full pipe loses nothing: the pipe is readable already, so poll() returns
  // anyway.
  [[maybe_unused]] auto n = write(wakePipe_[1], &c, 1);
}

void FakeAgent::writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error, where SIGPIPE would end the
    // test process. send() may take only part of the bytes, hence the loop.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FakeAgent::handleLine(int fd, const std::string& line) {
  // With exceptions off, malformed input gives a discarded value that is not an object, so the
  // line is still recorded, with empty id and method.
  auto j = nlohmann::json::parse(line, nullptr, false);
  Request req;
  req.line = line;
  if (j.is_object()) {
    if (j.contains("id") && j["id"].is_string()) req.id = j["id"];
    if (j.contains("method") && j["method"].is_string()) req.method = j["method"];
    if (j.contains("params")) req.paramsJson = j["params"].dump();
  }
  Script s;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    // The script is copied here and run after the lock is released, so it can call push() or
    // requests(), which take mu_ themselves.
    if (auto it = scripts_.find(req.method); it != scripts_.end()) s = it->second;
  }
  cv_.notify_all();
  Response r = s ? s(req) : req.method == "cancel" ? silence() : result("{}");
  std::string id = nlohmann::json(req.id).dump();
  auto reply = [&](std::string bytes) {
    if (r.delay.count() > 0) {
      later_.push_back({std::chrono::steady_clock::now() + r.delay, fd, std::move(bytes)});
    } else {
      writeAll(fd, bytes);
    }
  };
  switch (r.kind) {
    case Response::Kind::result: reply("{\"id\":" + id + ",\"ok\":true,\"result\":" + r.json + "}\n"); break;
    case Response::Kind::error:
      reply("{\"id\":" + id + ",\"ok\":false,\"error\":{\"code\":" + nlohmann::json(r.code).dump() +
            ",\"message\":" + nlohmann::json(r.message).dump() + "}}\n");
      break;
    case Response::Kind::raw: writeAll(fd, r.json); break;
    case Response::Kind::silence: break;
    case Response::Kind::close: {
      std::lock_guard lk(mu_);
      close(fd);
      clients_.erase(fd);
      break;
    }
  }
}

void FakeAgent::serve() {
  while (!stopping_) {
    std::vector<pollfd> fds{{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    {
      std::lock_guard lk(mu_);
      for (auto& [fd, buf] : clients_) fds.push_back({fd, POLLIN, 0});
    }
    // -1 lets poll() sleep without limit; otherwise the nearest delayed reply sets the timeout:
    // replies due in 40 ms and 15 ms give 15.
    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->at <= now) {
        bool open;
        {
          std::lock_guard lk(mu_);
          open = clients_.count(it->fd) > 0;
        }
        if (open) writeAll(it->fd, it->bytes);
        it = later_.erase(it);
        continue;
      }
      // Rounded up, since 0.4 ms cut to 0 would make poll() return at once and the loop spin until
      // the reply is due.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(it->at - now).count();
      if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      ++it;
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char buf[64];
      // Emptied before the outbox is taken: a push() arriving later leaves a new byte and so
      // another round.
      while (read(wakePipe_[0], buf, sizeof buf) > 0) {
      }
      std::vector<std::string> out;
      bool closeAll;
      {
        std::lock_guard lk(mu_);
        out.swap(outbox_);
        closeAll = std::exchange(closeRequested_, false);
      }
      std::vector<int> targets;
      {
        std::lock_guard lk(mu_);
        for (auto& [fd, b] : clients_) targets.push_back(fd);
      }
      // Pushed bytes go out before a requested close, so push() followed by closeClients() still
      // attempts delivery.
      for (auto& bytes : out)
        for (int fd : targets) writeAll(fd, bytes);
      if (closeAll) {
        std::lock_guard lk(mu_);
        for (auto& [fd, b] : clients_) close(fd);
        clients_.clear();
      }
      // The descriptors in fds may just have been closed, so the list is rebuilt; poll() reports
      // input still unread again.
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard lk(mu_);
        clients_.emplace(c, std::string());
        ++accepted_;
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::lock_guard lk(mu_);
        close(fd);
        clients_.erase(fd);
        cv_.notify_all();
        continue;
      }
      std::string pending;
      {
        std::lock_guard lk(mu_);
        auto it = clients_.find(fd);
        if (it == clients_.end()) continue;
        it->second.append(buf, static_cast<size_t>(n));
        // Taken out of the map so that lines are handled without mu_, which handleLine locks
        // itself.
        pending.swap(it->second);
      }
      size_t start = 0;
      // Pending bytes "a\nb\nc" give the lines "a" and "b" and leave "c" for the next read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start) handleLine(fd, pending.substr(start, nl - start));
      }
      std::lock_guard lk(mu_);
      // Looked up again because a script may have closed this client while its lines were handled.
      if (auto it = clients_.find(fd); it != clients_.end()) it->second = pending.substr(start);
    }
  }
}

}  // namespace postvine::testing
