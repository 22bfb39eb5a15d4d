// The helper's loadable back ends, found only beside the executable:
//   libdeskaid_pdf.so       the PDF preview on poppler (which brings NSS, lcms, openjp2, tiff and
//                           a dozen more: about as many libraries as the rest of the helper)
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
using DeskaidPdfPreviewFn = int32_t (*)(const std::vector<std::string>* args, deskaid::Io* io);
using DeskaidVideoPosterFn = int32_t (*)(const std::vector<std::string>* args, deskaid::Io* io);
using DeskaidKeychainCreateFn = deskaid::Keychain* (*)();
}

namespace deskaid {

inline constexpr const char* kPdfModule = "libdeskaid_pdf.so";
inline constexpr const char* kPdfPreviewSymbol = "deskaid_pdf_preview";
inline constexpr const char* kVideoModule = "libdeskaid_video.so";
inline constexpr const char* kVideoPosterSymbol = "deskaid_video_poster";
inline constexpr const char* kKeychainModule = "libdeskaid_keychain.so";
inline constexpr const char* kKeychainCreateSymbol = "deskaid_keychain_create";

// Runs "pdf-preview" from the module; without it, "pdf-error unavailable" (status 6).
int32_t runPdfModule(const std::vector<std::string>& args, Io& io);

// Runs "video-poster" from the module; without it, "video-error unavailable" (status 7).
int32_t runVideoModule(const std::vector<std::string>& args, Io& io);

// The keychain of the module; without it, one whose every call answers notAvailable.
std::unique_ptr<Keychain> loadKeychainModule();

}  // namespace deskaid
