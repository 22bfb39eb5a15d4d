// The real standard streams. Each out() and errorLine() is one write(2) call (repeated only for
// what a short write left over), so a reader sees a record or an error line arrive whole.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/io.hpp"

namespace deskaid {

class StdIo final : public Io {
 public:
  void out(pv::ByteView bytes) override;
  using Io::out;
  void errorLine(std::string_view message) override;
  void usage() override;
  bool readInput(pv::SecureBytes& into, size_t limit) override;

  // True when a write to standard output failed (the reader went away, the disk is full).
  bool outputFailed() const { return outputFailed_; }

 private:
  bool outputFailed_ = false;
};

}  // namespace deskaid
