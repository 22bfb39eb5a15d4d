// Installing a staged update through the swap, and going back to the previous version.
//
// A rollback moves the previous bundle into the staging folder's "rollback" before its swap
// starts. Should the swap not start (or the application end before it runs), that bundle is the
// only copy of the previous version, so it is moved back into the previous-app folder at once,
// and again by the next `start`, which keeps it in the staging folder while it cannot be moved.
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/update/bundle_move.hpp"
#include "apps/mac/update/updater_shared.hpp"
#include "common/format.hpp"

#include <unistd.h>

#include <fstream>

namespace postvine::update {
namespace fs = std::filesystem;

namespace {

pv::Error noPrevious() {
  return NativeError{"no_previous", "There\u2019s no earlier version on this Mac to go back to."}.error();
}

}  // namespace

std::set<std::string> skippedVersions(UserDefaults& defaults) {
  std::set<std::string> out;
  auto v = defaults.value(kSkippedKey);
  if (const List* list = v ? v->get<List>() : nullptr) {
    for (const Any& item : *list) {
      if (const std::string* s = item.get<std::string>()) out.insert(*s);
    }
  }
  return out;
}

void Updater::removeHealthRecord() {
  if (auto st = config_.defaults->remove(kHealthKey); !st) Log::update().error("health record not removed");
}

void Updater::installWhenQuiet() {
  if (state_ != State::ready) return;
  if (canInstallNow()) return install(true);
  later(config_.settings.installRetry, [this] { installWhenQuiet(); });
}

void Updater::installAtQuit() {
  if (state_ == State::ready) install(false);
}

void Updater::install(bool relaunch) {
  if (!stagedApp_ || !feed_) return;
  const fs::path app = *stagedApp_;
  if (decide(*feed_, config_.current, skipped()) == Decision::none) {
    Log::update().error("staged update no longer allowed; dropped");
    std::error_code ec;
    fs::remove_all(app.parent_path(), ec);
    stagedApp_.reset();
    setState(State::upToDate);
    return;
  }
  Dict record{{"from", config_.current}, {"to", feed_->version}, {"notes", feed_->notes.value_or("")}};
  if (auto st = config_.defaults->set(kHealthKey, std::move(record)); !st) Log::update().error("health record not written");
  Log::update().info(pv::format("installing %s", feed_->version));
  stagedApp_.reset();
  setState(State::upToDate);
  swap(app, true, relaunch ? std::optional<std::vector<std::string>>({"--quiet"}) : std::nullopt);
}

void Updater::swap(const fs::path& in, bool keepReplacedAsPrevious, std::optional<std::vector<std::string>> relaunchArgs) {
  SwapRequest r;
  r.pid = ::getpid();
  r.newBundle = in;
  r.target = config_.runningBundle;
  r.previousDir = config_.previousAppDir;
  r.keepReplaced = keepReplacedAsPrevious;
  r.relaunchArgs = std::move(relaunchArgs);
  r.hidden = !windowVisible();
  r.label = BridgeAgent::label;
  if (auto started = config_.startSwap(r); !started) {
    Log::update().error("couldn\u2019t start the installer");
    if (!keepReplacedAsPrevious) restoreRollbackBundle();
    return;
  }
  if (r.relaunchArgs && config_.terminate) config_.terminate();
}

Task<pv::Result<std::string>> Updater::rollback(std::string reason) { co_return rollbackNow(reason); }

pv::Result<std::string> Updater::rollbackNow(const std::string& reason) {
  auto prev = previousVersion();
  // A previous bundle of the running version is no earlier version, and the relaunch after its
  // swap could not be told from a swap that failed.
  if (!prev || prev->empty() || *prev == config_.current) return pv::fail(noPrevious());
  const fs::path previous = previousBundle();
  if (!config_.staging.codeCheck || !config_.staging.codeCheck(previous)) return pv::fail(noPrevious());

  auto skip = skipped();
  skip.insert(config_.current);
  List list(skip.begin(), skip.end());
  if (auto st = config_.defaults->set(kSkippedKey, std::move(list)); !st) Log::update().error("skipped versions not written");
  removeHealthRecord();
  Log::update().info(pv::format("rolling back to %s (%s)", *prev, reason));

  const fs::path moved = rollbackBundle();
  std::error_code ec;
  fs::remove_all(moved.parent_path(), ec);
  fs::create_directories(moved.parent_path(), ec);
  if (ec) return pv::fail(pv::format("cannot create %s: %s", moved.parent_path().string(), ec.message()));
  // Written before the move, so that whatever stops the rollback, the bundle goes back where there
  // was room for it.
  if (previous == keptAside() && !std::ofstream(fromAsideNote())) {
    return pv::fail("cannot write " + fromAsideNote().string());
  }
  if (auto st = moveBundle(previous, moved); !st) {
    restoreRollbackBundle();  // the move may have got as far as a whole copy at `moved` only
    return pv::fail(st.error());
  }

  stagedApp_.reset();
  setState(State::upToDate);
  std::vector<std::string> args{"--rolled-back-from", config_.current};
  if (reason != "manual") args.push_back("--quiet");
  later(config_.settings.swapDelay, [this, moved, args] { swap(moved, false, args); });
  return *prev;
}

bool Updater::restoreRollbackBundle() {
  // Back where it came from: beside the running bundle, where a swap without room in the
  // previous-app folder had left it (the rollback noted that; the folder may also still hold the
  // version before it), else the folder.
  const fs::path folder = config_.previousAppDir / "Postvine.app";
  std::error_code ec;
  fs::remove_all(folder.string() + ".pv-part", ec);  // a copy across file systems cut short
  fs::remove_all(keptAside().string() + ".pv-part", ec);
  if (!fs::exists(rollbackBundle(), ec)) return true;
  // A move across file systems into the staging folder cut after its copy was whole and before
  // its source was retired: the source is still in the folder, so the move is finished by
  // dropping the copy (which the rollback needed no more) rather than keeping both.
  const auto inFolder = fs::exists(folder, ec) ? readBundleInfo(folder / "Info.plist").shortVersion : std::nullopt;
  if (inFolder && inFolder == readBundleInfo(rollbackBundle() / "Info.plist").shortVersion) {
    fs::remove_all(rollbackBundle(), ec);
    if (ec) Log::update().error("copy of the previous version not removed: " + ec.message());
    return true;
  }
  const bool aside = !config_.runningBundle.empty() && (fs::exists(fromAsideNote(), ec) || fs::exists(folder, ec));
  if (aside && fs::exists(keptAside(), ec)) return true;  // nothing is missing
  if (!aside && fs::exists(folder, ec)) return true;
  const fs::path to = aside ? keptAside() : folder;
  fs::create_directories(to.parent_path(), ec);
  auto st = moveBundle(rollbackBundle(), to);
  // The mark after the bundle: a bundle aside without it is copied into the folder (or marked
  // again) by the next start's recovery.
  if (st && aside && !std::ofstream(keptAsideMark())) st = pv::fail("cannot mark " + to.string());
  if (!st) {
    Log::update().error("previous version not put back: " + st.error().message());
    return fs::exists(to, ec);
  }
  Log::update().info("previous version put back");
  return true;
}

}  // namespace postvine::update
