#include "services/deskaid/Sources/deskaid/video_module.hpp"

#include "services/deskaid/Sources/DeskaidCore/video_poster.hpp"

extern "C" __attribute__((visibility("default"))) int32_t deskaid_video_poster(const std::vector<std::string>* args,
                                                                                deskaid::Io* io) {
  return deskaid::videoPosterCommand(*args, *io);
}
