// "pdf-preview [--width <px>]": the PDF on standard input becomes one JSON line with its page
// count and a JPEG (quality 0.75) of its first page, upright as displayed and `width` pixels wide
// (at most three widths tall). A document that stays locked after trying the empty password is
// answered with its page count and "locked": true. Input over 64 MiB is refused unread.
//
// Rendering is poppler's Splash renderer, driven directly rather than through poppler's C++
// wrapper: the bitmap is RGB (the wrapper's is four bytes a pixel, which costs its clearing,
// compositing and colour conversion a third more) and the JPEG encoder reads it in place (the
// wrapper copies it into an image of its own). The pixels are the same.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/args.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <cstddef>
#include <cstdint>

namespace deskaid {

inline constexpr size_t kPdfInputLimit = 64u << 20;
inline constexpr double kPdfJpegQuality = 0.75;

int32_t pdfPreviewCommand(Args args, Io& io);

}  // namespace deskaid
