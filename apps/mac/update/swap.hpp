// The swap that installs a bundle after the application has ended: a fixed shell script run by
// "/bin/sh -c" that outlives the application. It waits for the application's process to go
// (polling every 0.2 s), moves the running bundle aside into the previous-app folder, moves the new
// bundle into its place (moving the old one back when that fails), restarts the bridge agent when
// the service manager knows it, and opens the application again in the background when asked.
//
// The script's positional parameters, in order: pid, new, target, prevdir, keep ("1": the replaced
// bundle stays as prevdir/Postvine.app), relaunch ("1": reopen), hidden ("1": add "--hidden" to the
// relaunch arguments), label (the agent's launch label); then the relaunch arguments. Every
// expansion is quoted, so paths with spaces or shell characters are taken as they are.
// "launchctl" and "open" are looked up through PATH; the child's PATH starts with `pathPrefix`,
// where the product puts their Linux counterparts (swap_tools.hpp) and tests put fakes.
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

// "-c", the script, "sh", the eight parameters, then the relaunch arguments.
std::vector<std::string> swapArguments(const SwapRequest& r);

// Starts `shell` with swapArguments in a session of its own (so the terminal's signals and the
// application's end do not reach it), with standard input, output and error and the environment
// inherited, PATH prefixed with `pathPrefix` when that is not empty, and no other descriptor. The
// child's pid; the caller does not wait for it.
pv::Result<pid_t> startSwap(const SwapRequest& r, const std::string& shell = "/bin/sh",
                            const std::string& pathPrefix = "");

}  // namespace postvine::update
