#include "apps/mac/core/setup_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace postvine {
namespace {

// A write to a pipe whose reader has gone must fail with EPIPE, not end the application.
void ignoreSigpipe() {
  static const bool once = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // EPIPE: the program does not read its input
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

SetupProcess::Result SetupProcess::runBlocking(const std::string& path, const std::vector<std::string>& args,
                                               const pv::SecureBytes* input, int programFd) {
  ignoreSigpipe();
  Result failed;
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return failed;
  Fd inRead{inPipe[0]}, inWrite{inPipe[1]};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return failed;
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};

  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, inRead.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The program's descriptor goes in as descriptor 3, from a copy above it (a dup2 onto itself
  // would keep its close-on-exec).
  constexpr int kProgramFd = STDERR_FILENO + 1;
  Fd program;
  std::string exec = path;
  if (programFd >= 0) {
    program.fd = fcntl(programFd, F_DUPFD_CLOEXEC, kProgramFd + 1);
    if (program.fd < 0) return failed;
    posix_spawn_file_actions_adddup2(&s.actions, program.fd, kProgramFd);
    exec = "/proc/self/fd/" + std::to_string(kProgramFd);
  }
  // Descriptors the application opened without close-on-exec (libraries do) stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, programFd >= 0 ? kProgramFd + 1 : kProgramFd);
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &pipeOnly);  // an ignored signal would stay ignored past exec
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exec.c_str(), &s.actions, &s.attr, argv.data(), environ) != 0) return failed;
  program.reset();
  inRead.reset();
  outWrite.reset();

  if (input && !input->empty()) writeAll(inWrite.fd, input->data(), input->size());
  inWrite.reset();

  Result r;
  uint8_t chunk[16384];
  for (;;) {
    ssize_t n = read(outRead.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(pv::ByteView(chunk, static_cast<size_t>(n)));
  }
  pv::wipe(chunk, sizeof chunk);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return r;
}

SetupProcess::Awaiter SetupProcess::run(std::string path, std::vector<std::string> args,
                                        std::optional<pv::SecureBytes> input, Executor* resumeOn, int programFd) {
  return Awaiter(std::move(path), std::move(args), std::move(input), resumeOn ? *resumeOn : MainActor::executor(),
                 programFd);
}

void SetupProcess::Awaiter::await_suspend(std::coroutine_handle<> h) {
  // The awaiter lives in the suspended caller's frame until `h` resumes, so the thread may fill it.
  std::thread([this, h] {
    result_ = runBlocking(path_, args_, input_ ? &*input_ : nullptr, programFd_);
    input_.reset();
    ex_.post([h] { h.resume(); });
  }).detach();
}

}  // namespace postvine
