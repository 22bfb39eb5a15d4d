// How the move-in runs its child programs (the two helper tools and launchctl): one program to its
// end, with optional standard input, answering its exit status (-1 when it could not start) and
// its standard output. The product runs real children through SetupProcess; tests may answer in
// process (a keychain of their own, a helper that fails on its Nth call). A program that was
// checked before it is trusted (the old install's helper) is run by its open descriptor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/setup_process.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/movein/opened_program.hpp"

namespace postvine::movein {

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // The caller resumes on the executor it gave when it made the runner.
  virtual Task<SetupProcess::Result> run(std::string path, std::vector<std::string> args,
                                         std::optional<pv::SecureBytes> input) = 0;
  // The opened file itself; the caller keeps `program` alive until the call ends. Runners that
  // start no real program take it by its path.
  virtual Task<SetupProcess::Result> runOpened(const OpenedProgram& program, std::vector<std::string> args,
                                               std::optional<pv::SecureBytes> input) {
    return run(program.path(), std::move(args), std::move(input));
  }
};

// Real child processes; the caller resumes on `resumeOn`.
class ChildPrograms : public ProgramRunner {
 public:
  explicit ChildPrograms(Executor& resumeOn) : ex_(resumeOn) {}
  Task<SetupProcess::Result> run(std::string path, std::vector<std::string> args,
                                 std::optional<pv::SecureBytes> input) override;
  Task<SetupProcess::Result> runOpened(const OpenedProgram& program, std::vector<std::string> args,
                                       std::optional<pv::SecureBytes> input) override;

 private:
  Executor& ex_;
};

}  // namespace postvine::movein
