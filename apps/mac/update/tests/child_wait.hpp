// Waiting for a child process with a limit, for tests that run the swap script.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace postvine::update::testing {

// The child's exit status; -1 when it did not end within `limit` (it is killed then), -2 when a
// signal ended it.
inline int waitForChild(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  if (!ended) ::kill(pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace postvine::update::testing
