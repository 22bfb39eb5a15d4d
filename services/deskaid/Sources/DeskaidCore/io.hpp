// The helper's three standard streams as the commands see them.
//
// Commands never touch file descriptors or end the process: they write through an Io and return
// their exit status, and the entry point exits with it at once. The real streams live in the
// entry point; tests use RecordingIo.
#pragma once

#include "common/bytes.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace deskaid {

class Io {
 public:
  virtual ~Io() = default;
  // One write of result bytes to standard output (a secret, a word line, one or more JSON lines).
  virtual void out(pv::ByteView bytes) = 0;
  void out(std::string_view s) { out(pv::view(s)); }
  // "deskaid: " + message + LF to standard error in one write.
  virtual void errorLine(std::string_view message) = 0;
  // The six-line usage text to standard error.
  virtual void usage() = 0;
  // Appends standard input to `into` until its end, or until `into` holds more than `limit` bytes
  // (so a caller can tell "exactly limit" from "over limit" without buffering an endless stream).
  // False when reading failed.
  virtual bool readInput(pv::SecureBytes& into, size_t limit) = 0;
};

// Records every call; standard input is a fixed byte string.
class RecordingIo final : public Io {
 public:
  explicit RecordingIo(std::string input = {}) : input_(std::move(input)) {}
  void out(pv::ByteView bytes) override { writes.emplace_back(pv::text(bytes)); }
  using Io::out;
  void errorLine(std::string_view message) override { errors.emplace_back(message); }
  void usage() override { ++usageCount; }
  bool readInput(pv::SecureBytes& into, size_t limit) override;

  std::string stdoutText() const;  // all writes joined
  std::vector<std::string> writes;
  std::vector<std::string> errors;
  int usageCount = 0;
  bool inputFails = false;
  size_t inputReads = 0;  // readInput calls

 private:
  std::string input_;
};

}  // namespace deskaid
