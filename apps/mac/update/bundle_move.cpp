#include "apps/mac/update/bundle_move.hpp"

#include "common/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

pv::Status failed(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return pv::fail(pv::format("cannot move %s to %s: %s", from.string(), to.string(), ec.message()));
}

fs::path beside(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// fsync of one file or folder (a link is not followed: its target is not part of the bundle).
pv::Status syncOne(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) return {};
  if (fd < 0) return pv::fail(pv::format("cannot open %s: %s", p.string(), std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return pv::fail(pv::format("cannot sync %s: %s", p.string(), std::strerror(err)));
  return {};
}

// Every file and folder of the tree at `root`: a copy is on disk before the rename that names it
// whole (fsync of each, not syncfs, which would wait for every other program's writes too). Links
// are skipped, never followed (one may point at nothing): their entries are synced with their
// folders. The swap script's sync_tree keeps the same rule.
pv::Status syncTree(const fs::path& root) {
  if (auto st = syncOne(root); !st) return st;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (auto st = syncOne(it->path()); !st) return st;
  }
  if (ec) return pv::fail(pv::format("cannot list %s: %s", root.string(), ec.message()));
  return {};
}

}  // namespace

pv::Status copyBundleAcross(const fs::path& from, const fs::path& to, const MoveStepCheck& after) {
  const fs::path part = beside(to, ".pv-part"), gone = beside(from, ".pv-gone");
  auto step = [&](MoveStep s, const fs::path& acted) { return after ? after(s, acted) : pv::Status{}; };
  std::error_code ec;
  fs::remove_all(part, ec);
  if (ec) return failed(from, to, ec);
  if (auto st = step(MoveStep::clearPart, part); !st) return st;
  fs::copy(from, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  pv::Status synced = ec ? failed(from, to, ec) : syncTree(part);
  if (!synced) {
    // A partial copy holds space the next try needs (a full disk is a likely cause).
    std::error_code ignored;
    fs::remove_all(part, ignored);
    return synced;
  }
  if (auto st = step(MoveStep::copy, part); !st) return st;
  fs::rename(part, to, ec);
  if (ec) return failed(from, to, ec);
  if (auto st = syncOne(to.parent_path()); !st) return st;  // the rename, before `from` goes
  if (auto st = step(MoveStep::place, to); !st) return st;
  fs::remove_all(gone, ec);
  if (!ec) fs::rename(from, gone, ec);
  if (ec) return failed(from, to, ec);
  if (auto st = step(MoveStep::retire, gone); !st) return st;
  fs::remove_all(gone, ec);
  if (ec) return failed(from, to, ec);
  return step(MoveStep::remove, gone);
}

pv::Status moveBundle(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) return copyBundleAcross(from, to);
  if (ec) return failed(from, to, ec);
  return {};
}

}  // namespace postvine::update
