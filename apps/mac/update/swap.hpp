// The swap that installs a bundle after the application has ended: a fixed shell script run by
// "/bin/sh -c" that outlives the application, and the recovery that finishes or undoes a swap that
// was interrupted (killed, power lost, a copy that failed half way) from what lies on disk.
//
// The script's positional parameters, in order: pid, new, target, prevdir, keep ("1": the replaced
// bundle stays as prevdir/Postvine.app), relaunch ("1": reopen), hidden ("1": add "--hidden" to the
// relaunch arguments), label (the agent's launch label); then the relaunch arguments. Every
// expansion is quoted, so paths with spaces or shell characters are taken as they are.
// "launchctl" and "open" are looked up through PATH; the child's PATH starts with `pathPrefix`,
// where the product puts their Linux counterparts (swap_tools.hpp) and tests put fakes.
//
// The target always holds a whole bundle, whatever step is cut short (but for one window of the
// two-rename form, see step 4), and the recovery leaves the swap done or undone:
//   1. wait until the process `pid` has ended (a zombie counts as ended: kill -0 still succeeds on
//      it until its parent reaps it);
//   2. finish or undo an earlier interrupted swap (the recovery below);
//   3. copy `new` to "<target>.pv-incoming.pv-part" beside the target (so on its file system),
//      write the marker file ".pv-swap" into it holding "keep" or "discard", rename it to
//      "<target>.pv-incoming": that name only ever holds a whole bundle;
//   4. exchange the target and the incoming bundle in one step (renameat2 RENAME_EXCHANGE, called
//      through perl's syscall). Where the file system cannot exchange, two renames take its place
//      (target to the aside name, incoming to target), the only window in which the target is
//      missing; the recovery puts the aside bundle back then;
//   5. the recovery again, which now finds the marker in the target and settles: the replaced
//      bundle is renamed "<target>.pv-keep" or "<target>.pv-discard", the source of a rollback is
//      deleted, the marker is removed, and the replaced bundle is copied whole into
//      prevdir/Postvine.app (through prevdir/Postvine.app.swap) before it is deleted, or deleted;
//   6. restart the bridge agent when the service manager knows it, and reopen the target.
// The marker travels with the exchange, so it tells the recovery whether the target holds the new
// bundle (finish) or the old one (undo). While the incoming bundle exists and the target holds no
// marker, the exchange has not happened, so an aside name can only hold a partial copy of the
// target (a two-rename move that failed half way) and is deleted with the incoming bundle.
// Nothing of value is deleted in place: it is renamed to "<name>.pv-gone" first and then deleted,
// so a half-deleted tree is only ever under that name.
#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace postvine::update {

struct SwapRequest {
  pid_t pid = 0;                         // the process to wait for
  std::filesystem::path newBundle;       // put in place of `target`
  std::filesystem::path target;          // the running bundle
  std::filesystem::path previousDir;     // holds the replaced bundle as "Postvine.app"
  bool keepReplaced = true;              // false for a rollback: the replaced bundle is deleted
  std::optional<std::vector<std::string>> relaunchArgs;  // absent: no relaunch
  bool hidden = false;                   // the main window was not on screen
  std::string label;                     // the bridge agent's launch label
};

const std::string& swapScript();
// The recovery alone; its parameters: target, prevdir, and the source of a rollback (its bundle is
// deleted once the rollback is in place; empty when none).
const std::string& recoveryScript();

// Runs the recovery and waits for it (it only renames, copies and deletes beside the target and in
// the previous-app folder). Fails when it could not settle everything; what it left is taken up
// by the next run or the next swap, and the target holds a whole bundle either way.
pv::Status recoverSwap(const std::filesystem::path& target, const std::filesystem::path& previousDir,
                       const std::filesystem::path& rollbackSource);

// "-c", the script, "sh", the eight parameters, then the relaunch arguments.
std::vector<std::string> swapArguments(const SwapRequest& r);

// Starts `shell` with swapArguments in a session of its own (so the terminal's signals and the
// application's end do not reach it), with standard input, output and error and the environment
// inherited, PATH prefixed with `pathPrefix` when that is not empty, and no other descriptor. The
// child's pid; the caller does not wait for it.
pv::Result<pid_t> startSwap(const SwapRequest& r, const std::string& shell = "/bin/sh",
                            const std::string& pathPrefix = "");

}  // namespace postvine::update
