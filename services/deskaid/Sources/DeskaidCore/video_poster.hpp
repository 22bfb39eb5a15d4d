// "video-poster [--width <px>] <path>": one JSON line with a JPEG (quality 0.78) of the video's
// first frame, upright as the video is shown and scaled down to fit within width x width, plus
// the displayed size of the video and its duration in seconds.
//
// The frame is the first one the decoder presents, provided it lies within 0.1 s after the start
// of the video track (no earlier frame is acceptable). The display matrix of the track (the
// container's track transform) is applied in quarter turns and mirrorings; a matrix that is not
// axis-aligned is taken at the nearest quarter turn.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/args.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <cstdint>

namespace deskaid {

inline constexpr double kPosterJpegQuality = 0.78;
inline constexpr double kPosterToleranceAfter = 0.1;  // seconds after time zero

int32_t videoPosterCommand(Args args, Io& io);

}  // namespace deskaid
