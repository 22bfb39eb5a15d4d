#include "services/deskaid/Sources/deskaid/std_io.hpp"

#include "services/deskaid/Sources/deskaid/usage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace deskaid {

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void StdIo::out(pv::ByteView bytes) {
  if (!writeAll(STDOUT_FILENO, bytes.data(), bytes.size())) outputFailed_ = true;
}

void StdIo::errorLine(std::string_view message) {
  std::string line = "deskaid: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, pv::view(line).data(), line.size());
}

void StdIo::usage() { writeAll(STDERR_FILENO, pv::view(kUsageText).data(), kUsageText.size()); }

bool StdIo::readInput(pv::SecureBytes& into, size_t limit) {
  // A file on standard input tells its size: room for all of it (and the one byte that shows
  // "over the limit") at once, instead of growing, copying and wiping along the way.
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    into.reserve(into.size() + std::min(static_cast<size_t>(st.st_size), limit) + 1);
  }
  uint8_t chunk[65536];
  bool ok = true;
  while (into.size() <= limit) {
    size_t want = std::min(sizeof chunk, limit + 1 - into.size());
    ssize_t n = ::read(STDIN_FILENO, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    into.append(pv::ByteView(chunk, static_cast<size_t>(n)));
  }
  pv::wipe(chunk, sizeof chunk);
  return ok;
}

}  // namespace deskaid
