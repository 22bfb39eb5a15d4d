/*
 * Creates a directory path, then takes a non-blocking exclusive lock on a file inside it. A lock
 * held elsewhere comes back as errLocked, other failures as text. The locked descriptor moves into
 * a DirLock, and closing it drops the lock.
 */
#include "services/wa/lock.hpp"

#include "common/format.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv::wa {

const pv::Error errLocked = pv::Error::named("already_running");

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DirLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

pv::Status makeDirs(const std::string& dir, unsigned mode) {
  // For "/a/b" this makes "/a", then "/a/b"; starting at 1 skips the empty part before a leading
  // slash.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return pv::fail(pv::format("mkdir %s: %s", part, std::strerror(errno)));
    }
  }
  struct stat st {};
  // EEXIST also covers a plain file, so the final path is checked.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return pv::fail(pv::format("mkdir %s: not a directory", dir));
  }
  return {};
}

pv::Result<DirLock> lockDir(const std::string& dir) {
  if (auto st = makeDirs(dir, 0700); !st) return pv::fail(st.error());
  std::string path = dir + "/wa.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return pv::fail(pv::format("open %s: %s", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return pv::fail(errLocked);
    return pv::fail(pv::format("lock %s: %s", path, std::strerror(e)));
  }
  return DirLock(fd);
}

}  // namespace pv::wa
