#include "apps/mac/update/bundle_move.hpp"

#include "common/format.hpp"

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

pv::Status failed(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return pv::fail(pv::format("cannot move %s to %s: %s", from.string(), to.string(), ec.message()));
}

fs::path beside(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

}  // namespace

pv::Status copyBundleAcross(const fs::path& from, const fs::path& to, const MoveStepCheck& after) {
  const fs::path part = beside(to, ".pv-part"), gone = beside(from, ".pv-gone");
  auto step = [&](MoveStep s, const fs::path& acted) { return after ? after(s, acted) : pv::Status{}; };
  std::error_code ec;
  fs::remove_all(part, ec);
  if (ec) return failed(from, to, ec);
  if (auto st = step(MoveStep::clearPart, part); !st) return st;
  fs::copy(from, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return failed(from, to, ec);
  if (auto st = step(MoveStep::copy, part); !st) return st;
  fs::rename(part, to, ec);
  if (ec) return failed(from, to, ec);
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
