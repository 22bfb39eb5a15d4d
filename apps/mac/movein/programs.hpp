// How the move-in runs its child programs (the two helper tools and launchctl): one program to its
// end, with optional standard input, answering its exit status (-1 when it could not start) and
// its standard output. The product runs real children through SetupProcess; tests may answer in
// process (a keychain of their own, a helper that fails on its Nth call).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/executor.hpp"
#include "apps/mac/core/setup_process.hpp"
#include "apps/mac/core/task.hpp"

namespace postvine::movein {

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // The caller resumes on the executor it gave when it made the runner.
  virtual Task<SetupProcess::Result> run(std::string path, std::vector<std::string> args,
                                         std::optional<pv::SecureBytes> input) = 0;
};

// Real child processes; the caller resumes on `resumeOn`.
class ChildPrograms : public ProgramRunner {
 public:
  explicit ChildPrograms(Executor& resumeOn) : ex_(resumeOn) {}
  Task<SetupProcess::Result> run(std::string path, std::vector<std::string> args,
                                 std::optional<pv::SecureBytes> input) override;

 private:
  Executor& ex_;
};

}  // namespace postvine::movein
