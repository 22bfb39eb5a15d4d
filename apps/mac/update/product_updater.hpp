// The updater of the running application: its feed address and key from the bundle's Info.plist
// ("PVUpdateURL", "PVUpdatePublicKey"), the user defaults, its staging folder under the user's
// cache folder, its state announced to the page as "app.update.state", the bridge agent's
// "status" over the shared control socket, and the swap run with the Linux counterparts of
// "launchctl" and "open" (swap_tools.hpp) first on its PATH, written into the staging folder from
// the bridge agent's service port.
#pragma once

#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/update/update_keys.hpp"
#include "apps/mac/update/updater.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace postvine::update {

// "$XDG_CACHE_HOME/<bundle id>/Updates", or under "~/.cache" without that variable.
std::filesystem::path stagingDir();

// `bundle`: the folder of the running executable, which the swap replaces; `terminate` quits the
// application after a swap with relaunch has started.
std::unique_ptr<Updater> makeProductUpdater(UserDefaults& defaults, Executor& main, std::filesystem::path bundle,
                                            std::function<void()> terminate);

}  // namespace postvine::update
