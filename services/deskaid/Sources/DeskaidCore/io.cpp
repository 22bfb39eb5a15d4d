/*
 * Serves a fixed string as input and joins recorded output for inspection.
 */
#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <algorithm>

namespace deskaid {

bool RecordingIo::readInput(pv::SecureBytes& into, size_t limit) {
  ++inputReads;
  if (inputFails) return false;
  // With limit 4, six input bytes yield five, marking the input as over limit.
  size_t n = std::min(input_.size(), limit + 1);
  into.append(pv::view(std::string_view(input_).substr(0, n)));
  return true;
}

std::string RecordingIo::stdoutText() const {
  std::string all;
  for (const auto& w : writes) all += w;
  return all;
}

}  // namespace deskaid
