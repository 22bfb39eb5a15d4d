// The updater of the running application: its feed address and key from the bundle's Info.plist
// ("PVUpdateURL", "PVUpdatePublicKey"), the skipped versions from the user defaults
// ("PVUpdateSkipped"), its staging folder under the user's cache folder, and its state announced
// to the page as "app.update.state".
#pragma once

#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/update/updater.hpp"

#include <filesystem>
#include <memory>

namespace postvine::update {

struct BundleUpdateKeys {
  std::optional<std::string> feedURL;  // an absolute https or http address
  std::optional<PublicKey> publicKey;
};
// A key that is missing, not a text, or not a valid value is absent.
BundleUpdateKeys readUpdateKeys(const std::filesystem::path& infoPlist);

// "$XDG_CACHE_HOME/<bundle id>/Updates", or under "~/.cache" without that variable.
std::filesystem::path stagingDir();

std::unique_ptr<Updater> makeProductUpdater(UserDefaults& defaults, Executor& main);

}  // namespace postvine::update
