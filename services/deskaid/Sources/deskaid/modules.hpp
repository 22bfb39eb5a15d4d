// The helper's two loadable back ends, found only beside the executable:
//   libdeskaid_video.so     the video poster on libav* (whose dependency tree costs ~45 ms at
//                           every process start)
//   libdeskaid_keychain.so  the Secret Service keychain on libsecret and GLib
// so that each run loads only what its command needs. Loader and modules are built together, so
// C++ types cross the boundary.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/io.hpp"
#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
using DeskaidVideoPosterFn = int32_t (*)(const std::vector<std::string>* args, deskaid::Io* io);
using DeskaidKeychainCreateFn = deskaid::Keychain* (*)();
}

namespace deskaid {

inline constexpr const char* kVideoModule = "libdeskaid_video.so";
inline constexpr const char* kVideoPosterSymbol = "deskaid_video_poster";
inline constexpr const char* kKeychainModule = "libdeskaid_keychain.so";
inline constexpr const char* kKeychainCreateSymbol = "deskaid_keychain_create";

// Runs "video-poster" from the module; without it, "video-error unavailable" (status 7).
int32_t runVideoModule(const std::vector<std::string>& args, Io& io);

// The keychain of the module; without it, one whose every call answers notAvailable.
std::unique_ptr<Keychain> loadKeychainModule();

}  // namespace deskaid
