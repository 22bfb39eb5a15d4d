// The exclusive lock of the data directory: "wa.lock" (mode 0600, never written, never removed)
// under a whole-file advisory lock that lives as long as the descriptor. The directory is created
// (mode 0700, with missing parents) when it does not exist.
#pragma once

#include "common/error.hpp"

#include <string>

namespace pv::wa {

extern const pv::Error errLocked;  // "already_running": another process holds the lock

class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  ~DirLock() { release(); }
  void release();

 private:
  int fd_ = -1;
};

pv::Result<DirLock> lockDir(const std::string& dir);

// mkdir -p with the given mode for the directories it creates.
pv::Status makeDirs(const std::string& dir, unsigned mode);

}  // namespace pv::wa
