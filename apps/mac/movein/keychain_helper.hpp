// One helper tool that reaches keychain items: "keychain get|set|delete --service S --account A"
// run as a child program, each argument passed as one unchanged argument (no shell). Only "set"
// gets standard input (the value); standard error is discarded.
//
//   get:     status 0 → the output, byte for byte, as the value; 3 → no item; else failure
//   set:     status 0 → done; anything else (the tool refuses an empty value) → failure
//   delete:  status 0 → done (also when nothing matched); anything else → failure
// -1 (the program did not start) is a failure for all three. A failure carries nothing: no
// status and no output travel with it. Nothing is retried; there is no time-out.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/mac/movein/programs.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace postvine::movein {

// Byte for byte; the values compared are secrets, and the outcome is no secret.
bool sameBytes(const pv::SecureBytes& a, const pv::SecureBytes& b);

class Helper {
 public:
  // The one failure of every operation.
  static const pv::Error& failed();

  Helper(std::string path, ProgramRunner& programs) : path_(std::move(path)), programs_(&programs) {}
  // The program opened and checked before, run by its descriptor.
  Helper(std::shared_ptr<const OpenedProgram> opened, ProgramRunner& programs)
      : path_(opened->path()), opened_(std::move(opened)), programs_(&programs) {}
  const std::string& path() const { return path_; }

  Task<pv::Result<std::optional<pv::SecureBytes>>> get(std::string service, std::string account) const;
  Task<pv::Status> set(std::string service, std::string account, const pv::SecureBytes& value) const;
  Task<pv::Status> remove(std::string service, std::string account) const;

 private:
  std::vector<std::string> args(const char* verb, std::string service, std::string account) const;
  Task<SetupProcess::Result> run(std::vector<std::string> args, std::optional<pv::SecureBytes> input) const;
  std::string path_;
  std::shared_ptr<const OpenedProgram> opened_;
  ProgramRunner* programs_;
};

}  // namespace postvine::movein
