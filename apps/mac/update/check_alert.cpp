/*
 * Turns the outcome of an update check into alert text, and runs the menu's check so that its
 * outcome goes through that wording to `present`.
 */
#include "apps/mac/update/check_alert.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/native_error.hpp"

namespace postvine::update {

CheckAlert checkAlert(const ActionResult& outcome, const std::string& running) {
  if (!outcome) {
    const NativeError* n = pv::as<NativeError>(outcome.error());
    return {n ? n->message : "Couldn\u2019t check for updates. Try again.", ""};
  }
  const Dict* info = outcome->get<Dict>();
  auto text = [&](const char* key) {
    // A missing key, a value that is no string and an outcome that is no Dict all read as empty
    // text.
    const std::string* s = info && info->count(key) ? info->at(key).get<std::string>() : nullptr;
    return s ? *s : std::string();
  };
  const std::string latest = text("latest");
  if (text("state") == "upToDate") {
    // With "1.5" as latest and "1.4" running, the alert names 1.5; an empty latest is never
    // compared.
    if (!latest.empty() && versionIsNewer(latest, running)) {
      return {"Version " + latest + " couldn\u2019t be downloaded", "Postvine tries again later."};
    }
    return {"Postvine is up to date", "You have version " + running + "."};
  }
  return {"Version " + latest + " is on its way", "It installs by itself next time Postvine isn\u2019t in front."};
}

void checkForUpdates(UpdaterPort& updater, Executor& main, const std::function<void()>& showWindow,
                     std::function<void(const CheckAlert&)> present) {
  showWindow();
  // `updater` is captured by reference and must outlive the task; `present` is moved into the
  // callback.
  spawn<ActionResult>(
      main, [&updater] { return updater.check(); },
      [present = std::move(present)](ActionResult outcome) { present(checkAlert(outcome, AppConfig::version())); });
}

}  // namespace postvine::update
