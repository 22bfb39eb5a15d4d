// The entry point of the video module ("libdeskaid_video.so" beside the executable): the
// "video-poster" command with the arguments after it. Loader and module are built together, so
// C++ types cross the boundary.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
using DeskaidVideoPosterFn = int32_t (*)(const std::vector<std::string>* args, deskaid::Io* io);
inline constexpr const char* kDeskaidVideoPosterSymbol = "deskaid_video_poster";
}

namespace deskaid {

inline constexpr const char* kVideoModuleName = "libdeskaid_video.so";

// Loads the module from the executable's folder and runs the command; without the module,
// "video-error unavailable" (status 7).
int32_t runVideoModule(const std::vector<std::string>& args, Io& io);

}  // namespace deskaid
