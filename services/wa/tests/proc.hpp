// A spawned service program with its standard input, output and error on pipes.
//
// Signals go only to a child that has not been reaped: once reaped, its pid (and, for a group
// leader, its group id) may belong to an unrelated process. A group leader is reaped only by the
// destructor, after the last group kill: until then its zombie keeps the group id taken, so that
// kill reaches the program's own group or nothing.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace pv::wa::test {

using namespace std::chrono_literals;

// The rig's waits, with room over the product's own bounds: the listening line may wait for one
// dial of the chat server (20 s) and for its handshake's server hello (20 s); a stop for the HTTP
// server's grace (5 s), the closing handshake (5 s), the handler loop (5 s) and the client's
// tasks (5 s).
inline constexpr std::chrono::seconds kListenWait{60};
inline constexpr std::chrono::seconds kStopWait{40};

class Proc {
 public:
  // `ownGroup`: the program leads a process group of its own, as a terminal's foreground job
  // does, so that signalGroup() reaches it and every child it starts (a Ctrl-C).
  explicit Proc(const std::vector<std::string>& args = {}, const char* binary = PV_WA_BINARY, bool ownGroup = false)
      : group_(ownGroup) {
    int in[2], out[2], err[2];
    (void)!::pipe2(in, O_CLOEXEC);
    (void)!::pipe2(out, O_CLOEXEC);
    (void)!::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawn(&pid_, binary, &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    if (group_ && pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);  // what the program started, if it outlived it
      reap();
    }
    if (logReader_.joinable()) logReader_.join();
    closeIn();
    ::close(out_);
    ::close(err_);
  }
  void write(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void closeIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Nothing once the child has ended (its pid may be another process's by then).
  void signal(int sig) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
  }
  // The group while its leader is unreaped; else as signal().
  void signalGroup(int sig) {
    if (group_ && pid_ > 0 && !reaped_) {
      ::kill(-pid_, sig);
    } else {
      signal(sig);
    }
  }
  // for reading the child's /proc entries (benchmarks)
  pid_t pid() const { return pid_; }

  // One line of standard output, "" on time-out or end.
  std::string stdoutLine(std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (outBuf_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(out_, outBuf_, left)) return "";
    }
    size_t nl = outBuf_.find('\n');
    std::string line = outBuf_.substr(0, nl + 1);
    outBuf_.erase(0, nl + 1);
    return line;
  }
  // The exit status, -1 on time-out (a signal death counts as 128 + signal).
  // A group leader stays unreaped (a zombie) until the destructor.
  int wait(std::chrono::milliseconds timeout = 10s) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      siginfo_t si{};
      int options = WEXITED | WNOHANG | (group_ ? WNOWAIT : 0);
      if (::waitid(P_PID, static_cast<id_t>(pid_), &si, options) == 0 && si.si_pid == pid_) {
        status_ = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
        reaped_ = !group_;
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Everything left on standard output and error (after the process ended).
  std::string restOfStdout() {
    while (readSome(out_, outBuf_, 1000ms)) {
    }
    return std::exchange(outBuf_, "");
  }
  // Reads standard error from now on in a thread of its own, so a program that logs a lot never
  // blocks on a full pipe; logLines() (only once the program has ended) then gives what it read.
  void keepReadingLog() {
    logReader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(err_, buf, sizeof buf);  // ends when the program's side closes
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        logBuf_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::vector<std::string> logLines() {
    std::string all;
    if (logReader_.joinable()) {
      logReader_.join();
      all = std::exchange(logBuf_, "");
    }
    while (readSome(err_, all, 1000ms)) {
    }
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = all.find('\n', pos)) != std::string::npos) {
      out.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Starts the service with a configuration and reads its listening line; the port, or 0.
  int start(const std::string& cfg) {
    write(cfg);
    std::string line = stdoutLine(kListenWait);
    if (line.empty()) return 0;
    auto j = nlohmann::json::parse(line);
    return j["listening"].get<int>();
  }

 private:
  void reap() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  static bool readSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool group_ = false;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outBuf_;
  // keepReadingLog's reader and what it read
  std::thread logReader_;
  std::string logBuf_;
};

}  // namespace pv::wa::test
