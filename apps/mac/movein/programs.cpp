/*
 * Hands both kinds of call to SetupProcess with the executor the caller resumes on; the call for a
 * checked program also lends its open descriptor, which stays owned by the program object.
 */
#include "apps/mac/movein/programs.hpp"

namespace postvine::movein {

Task<SetupProcess::Result> ChildPrograms::run(std::string path, std::vector<std::string> args,
                                              std::optional<pv::SecureBytes> input) {
  co_return co_await SetupProcess::run(std::move(path), std::move(args), std::move(input), &ex_);
}

Task<SetupProcess::Result> ChildPrograms::runOpened(const OpenedProgram& program, std::vector<std::string> args,
                                                    std::optional<pv::SecureBytes> input) {
  co_return co_await SetupProcess::run(program.path(), std::move(args), std::move(input), &ex_, program.fd());
}

}  // namespace postvine::movein
