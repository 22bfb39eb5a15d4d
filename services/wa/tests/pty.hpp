// A program under a pseudo-terminal, as a user's terminal runs it: it leads a session of its own
// with the terminal as its controlling one, so that a typed Ctrl-C (the byte 0x03) reaches its
// whole foreground process group as SIGINT, from the terminal's line discipline. Standard output
// and error both go to the terminal; a reader thread keeps the terminal drained, so the program
// never blocks on it, and lines are read with their "\r\n" as "\n".
#pragma once

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pv::wa::test {

class PtyProc {
 public:
  // `args[0]` is the program's path; it runs in the folder `cwd` (this process's when empty).
  explicit PtyProc(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { readAll(); });
  }
  ~PtyProc() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(-pid_, SIGKILL);  // the session's group: the program and what it started
      wait(std::chrono::seconds(5));
    }
    stop_.store(true);  // a process that escaped the group may still hold the terminal
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  PtyProc(const PtyProc&) = delete;
  PtyProc& operator=(const PtyProc&) = delete;

  bool started() const { return pid_ > 0; }
  // Typed at the terminal: Ctrl-C is "\x03", Ctrl-D at the start of a line "\x04".
  void type(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }

  // The lines after the last one returned up to the first that holds `part` (included); fewer,
  // without such a line, when `limit` passes or the terminal closes first.
  std::vector<std::string> linesUntil(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n', taken_)) != std::string::npos) {
        got.push_back(lineAt(taken_, nl));
        taken_ = nl + 1;
        if (got.back().find(part) != std::string::npos) return got;
      }
      if (closed_ || !cv_.wait_until(l, until, [&] { return closed_ || buf_.find('\n', taken_) != std::string::npos; }))
        return got;
    }
  }
  // The exit status, -1 on time-out (a signal death counts as 128 + signal).
  int wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Every line the terminal showed, once it has closed (every process holding it has ended), or
  // what it showed within `limit`.
  std::vector<std::string> allLines(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return closed_; });
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = buf_.find('\n', pos)) != std::string::npos) {
      out.push_back(lineAt(pos, nl));
      pos = nl + 1;
    }
    if (pos < buf_.size()) out.push_back(lineAt(pos, buf_.size()));
    return out;
  }

 private:
  std::string lineAt(size_t from, size_t nl) const {
    std::string line = buf_.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  void readAll() {
    char chunk[65536];
    while (!stop_.load()) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard l(mu_);
      if (n <= 0) {  // EIO once the last holder of the terminal's other side has closed it
        closed_ = true;
        cv_.notify_all();
        return;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;   // everything the terminal showed
  size_t taken_ = 0;  // what linesUntil has returned
  bool closed_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace pv::wa::test
