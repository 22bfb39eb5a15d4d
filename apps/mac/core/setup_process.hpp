// Runs one program to its end without blocking the caller's thread and hands back its exit status
// and everything it wrote to standard output.
//
// The program gets a pipe as standard input (written in full, then closed, so it reads end of input
// at once when no bytes are given), a pipe as standard output (read to its end before the exit is
// awaited, so any amount of output passes) and /dev/null as standard error. It inherits the
// environment and working directory, and nothing else: every other descriptor is closed in the
// child, its signal mask is empty and SIGPIPE has its default action again. A program that cannot
// be started yields code -1 and no output; a program killed by a signal yields 128 + the signal.
// Input and output live in wiped buffers: the helper tool passes keychain secrets through them.
//
// A program may be given by an open descriptor (`programFd`, O_PATH is enough) as well as its path:
// the child then runs the very file that descriptor reaches, as its descriptor 3 through
// /proc/self/fd/3 (so a script's interpreter can open it too), whatever `path` names by then;
// `path` is only the program's name (argv[0]). The caller keeps the descriptor open until the
// call ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/task.hpp"
#include "common/bytes.hpp"

namespace postvine {

class SetupProcess {
 public:
  struct Result {
    int32_t code = -1;
    pv::SecureBytes out;
  };

  // On the calling thread, blocking until the program has ended.
  static Result runBlocking(const std::string& path, const std::vector<std::string>& args,
                            const pv::SecureBytes* input = nullptr, int programFd = -1);

  class Awaiter;
  // The blocking part runs on a thread of its own; the caller resumes on `resumeOn` (the main
  // actor unless given). Cancelling the caller does not stop the program.
  static Awaiter run(std::string path, std::vector<std::string> args, std::optional<pv::SecureBytes> input = std::nullopt,
                     Executor* resumeOn = nullptr, int programFd = -1);
};

class SetupProcess::Awaiter {
 public:
  Awaiter(std::string path, std::vector<std::string> args, std::optional<pv::SecureBytes> input, Executor& ex,
          int programFd = -1)
      : path_(std::move(path)), args_(std::move(args)), input_(std::move(input)), ex_(ex), programFd_(programFd) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  Result await_resume() { return std::move(result_); }

 private:
  std::string path_;
  std::vector<std::string> args_;
  std::optional<pv::SecureBytes> input_;
  Executor& ex_;
  int programFd_;
  Result result_;
};

}  // namespace postvine
