// "pdf-preview [--width <px>]": the PDF on standard input becomes one JSON line with its page
// count and a JPEG (quality 0.75) of its first page, upright as displayed and `width` pixels wide
// (at most three widths tall). A document that stays locked after trying the empty password is
// answered with its page count and "locked": true. Input over 64 MiB is refused unread.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/args.hpp"
#include "services/deskaid/Sources/DeskaidCore/io.hpp"

#include <cstddef>
#include <cstdint>

namespace deskaid {

inline constexpr size_t kPdfInputLimit = 64u << 20;
inline constexpr double kPdfJpegQuality = 0.75;

int32_t pdfPreviewCommand(Args args, Io& io);

// Page count of a document that stays locked, read from its (unencrypted) page tree; 0 when the
// tree cannot be reached without the password.
int64_t lockedPageCount(pv::ByteView pdf);

}  // namespace deskaid
