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
// The target always holds a whole bundle, whatever step is cut short (but for the windows of step
// 4's other forms), and the recovery leaves the swap done or undone:
//   1. wait until the process `pid` has ended (a zombie counts as ended: kill -0 still succeeds on
//      it until its parent reaps it);
//   2. finish or undo an earlier interrupted swap (the recovery below);
//   3. copy `new` to "<target>.pv-incoming.pv-part" beside the target (so on its file system),
//      write the marker file ".pv-swap" into it holding "keep" or "discard", sync, rename it to
//      "<target>.pv-incoming": that name only ever holds a whole bundle;
//   4. exchange the target and the incoming bundle in one step (renameat2 RENAME_EXCHANGE, called
//      through perl's syscall). Where the file system cannot exchange (EINVAL, ENOSYS, EOPNOTSUPP,
//      or EXDEV from overlayfs), the target goes to the aside name "<target>.pv-keep" or
//      "<target>.pv-discard" and the incoming bundle to the target: by a rename (the target is
//      missing between the two), or, where the target cannot be renamed either (a folder of an
//      overlay's lower layer), by a whole copy to the aside name, synced, after which the target is
//      deleted in place (the target is partial, then missing, until the incoming bundle is renamed
//      in). An aside name only ever holds a whole bundle; the recovery puts it back over what is
//      left of the target while the target holds no marker;
//   5. the recovery again, which now finds the marker in the target and settles: the replaced
//      bundle is renamed "<target>.pv-keep" or "<target>.pv-discard", the source of a rollback is
//      deleted, the marker is removed, and the replaced bundle is either deleted or kept. After a
//      rollback the previous-app folder is left empty. A kept bundle becomes prevdir/Postvine.app
//      through prevdir/Postvine.app.swap (a name that only ever holds a whole bundle): by a rename
//      where the two folders share a file system (no room needed), else by a copy, synced, made
//      beside the older previous bundle and, when that copy runs out of room (ENOSPC or EDQUOT, as
//      cp reports them: the failed copy is the measure, not an estimate from where the bundle
//      lies), made once more after the older one is deleted. Only then is it deleted beside the
//      target. When the second copy runs out of room too, the bundle stays whole as
//      "<target>.pv-keep", marked by the empty file "<target>.pv-keep.pv-noroom", and is the
//      previous version from there; no recovery copies it again. The next update leaves it (and
//      its mark) until its own exchange has happened: where the exchange is missing, that update's
//      replaced bundle is set aside as "<target>.pv-replaced" meanwhile, and takes the kept one's
//      name once the new bundle is in place. Any other failed step is tried again by the next
//      recovery, from where it stopped;
//   6. restart the bridge agent when the service manager knows it, and reopen the target.
// The marker travels with the exchange, so it tells the recovery whether the target holds the new
// bundle (finish) or the old one (undo). While the incoming bundle exists and the target holds no
// marker, the exchange has not happened: an aside bundle goes back to the target and the incoming
// bundle is deleted. Nothing of value is deleted in place (but a target of which a whole copy is
// under the aside name): it is renamed to "<name>.pv-gone" first and then deleted, so a
// half-deleted tree is only ever under that name. A copy cut short is only ever under
// "<name>.pv-part", which the recovery deletes.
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
