// Entry point of libdeskaid_video.so (see modules.hpp).
#include "services/deskaid/Sources/DeskaidCore/video_poster.hpp"
#include "services/deskaid/Sources/deskaid/modules.hpp"

// C linkage keeps the symbol name unmangled, so that dlsym finds it by its plain name; both
// pointers must be non-null.
extern "C" __attribute__((visibility("default"))) int32_t deskaid_video_poster(const std::vector<std::string>* args,
                                                                                deskaid::Io* io) {
  return deskaid::videoPosterCommand(*args, *io);
}
