// File systems made for one test, for the failures only a real one gives: a tmpfs with a few
// inodes (ENOSPC part way through a copy) and an overlay whose lower layer holds the app (EXDEV
// for a rename or an exchange of a directory of that layer). They are mounted in a mount
// namespace of the test process's own, so nothing shows outside it and nothing outlives it; a
// process without the right to make one (not root, no CAP_SYS_ADMIN) skips these tests.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace postvine::update::testing {

// Empty when mounts can be made, else why not.
inline std::string privateMounts() {
  static const std::string why = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mounts not private: ") + std::strerror(errno);
    return std::string();
  }();
  return why;
}

inline std::string mountFs(const char* type, const std::filesystem::path& at, const std::string& options) {
  std::filesystem::create_directories(at);
  if (::mount(type, at.c_str(), type, 0, options.c_str()) != 0) return std::string("mount ") + type + ": " + std::strerror(errno);
  return "";
}

// A tmpfs at `at` with room for `inodes` files and folders, itself included.
inline std::string mountTmpfs(const std::filesystem::path& at, int inodes) {
  return mountFs("tmpfs", at, "size=4m,nr_inodes=" + std::to_string(inodes));
}

// `at` shows `lower` read-only with changes going to `upper` (both plain folders; `work` is the
// overlay's scratch folder on the same file system as `upper`).
inline std::string mountOverlay(const std::filesystem::path& at, const std::filesystem::path& lower,
                                const std::filesystem::path& upper, const std::filesystem::path& work) {
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(work);
  return mountFs("overlay", at, "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string());
}

inline void unmount(const std::filesystem::path& at) { ::umount2(at.c_str(), MNT_DETACH); }

}  // namespace postvine::update::testing
