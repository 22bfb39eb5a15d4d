// What the "Check for Updates…" menu command tells the user about a finished check. "Up to date"
// is said only when the check found nothing newer: a newer version that could not be fetched
// (its archive address refused, or the download failed) is named as such.
#pragma once

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/native_bridge.hpp"

#include <functional>
#include <string>

namespace postvine::update {

struct CheckAlert {
  std::string message;
  std::string informative;  // empty: none
};

CheckAlert checkAlert(const ActionResult& outcome, const std::string& runningVersion);

// The menu command: shows the window, then runs the check as a task on `main` and hands the alert
// for its outcome to `present`.
void checkForUpdates(UpdaterPort& updater, Executor& main, const std::function<void()>& showWindow,
                     std::function<void(const CheckAlert&)> present);

}  // namespace postvine::update
