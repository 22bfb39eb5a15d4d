// Baseline JPEG encoding (libjpeg-turbo) of 8-bit pixel rows, for previews and posters.
//
// Quality is given as a fraction from 0 to 1 and maps to libjpeg's 0-100 scale. Chroma is
// subsampled 4:2:0, the encoder's default at these qualities.
#pragma once

#include "common/bytes.hpp"

#include <cstddef>
#include <optional>

namespace deskaid {

enum class PixelLayout {
  rgb,   // 3 bytes: R, G, B
  bgrx,  // 4 bytes: B, G, R, ignored (little-endian 0xXXRRGGBB words)
};

struct PixelRows {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // bytes from one row to the next
  PixelLayout layout = PixelLayout::rgb;
};

std::optional<pv::Bytes> jpegData(const PixelRows& image, double quality);

}  // namespace deskaid
