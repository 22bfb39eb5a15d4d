// The helper's entry logic: picks the subcommand from the first argument and runs it with the
// rest, over the given platform ports and streams; returns the exit status to end the process
// with. Nothing runs after a subcommand.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"
#include "services/deskaid/Sources/DeskaidCore/keychain.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace deskaid {

// Ports are made on first use, so that commands that need none (and every argument error) touch
// no platform service.
struct Platform {
  std::function<Keychain&()> keychain;
  std::function<Contacts&()> contacts;
  // "pdf-preview" with its (already checked) arguments.
  std::function<int32_t(const std::vector<std::string>& args, Io& io)> pdfPreview;
  // "video-poster" with its (already checked) arguments.
  std::function<int32_t(const std::vector<std::string>& args, Io& io)> videoPoster;
};

int32_t dispatch(const std::vector<std::string>& args, const Platform& platform, Io& io);

}  // namespace deskaid
