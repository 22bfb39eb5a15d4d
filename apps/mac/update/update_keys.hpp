// The feed address and key a bundle's Info.plist carries ("PVUpdateURL", "PVUpdatePublicKey"):
// read from the running bundle when the updater starts, and so from a staged bundle's plist at
// its first launch.
#pragma once

#include "apps/mac/update/update_feed.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace postvine::update {

struct BundleUpdateKeys {
  std::optional<std::string> feedURL;  // an absolute https or http address
  std::optional<PublicKey> publicKey;
};
// A key that is missing, not a text, or not a valid value is absent; so are both when the file
// cannot be read or is not a property list whose root is a dictionary.
BundleUpdateKeys readUpdateKeys(const std::filesystem::path& infoPlist);

}  // namespace postvine::update
