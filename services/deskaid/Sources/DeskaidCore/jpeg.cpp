/*
 * Compresses pixel rows into a JPEG in memory with libjpeg, routing the library's fatal errors
 * through a jump to one cleanup branch that returns no result.
 */
#include "services/deskaid/Sources/DeskaidCore/jpeg.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace deskaid {

namespace {

// pub has to stay the first member, because onError casts the library's pointer to it back to the
// whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never return, so this jumps back into jpegData.
[[noreturn]] void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void quiet(j_common_ptr, int) {}

}  // namespace

std::optional<pv::Bytes> jpegData(const PixelRows& image, double quality) {
  if (!image.data || image.width <= 0 || image.height <= 0) return std::nullopt;
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = quiet;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Nothing with a destructor lives between setjmp and the end of the encoding.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = image.layout == PixelLayout::rgb ? 3 : 4;
  cinfo.in_color_space = image.layout == PixelLayout::rgb ? JCS_RGB : JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  // Clamping comes before scaling: 0.8 gives 80, and 1.7 gives 100.
  jpeg_set_quality(&cinfo, static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100)), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data + cinfo.next_scanline * image.stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocates the buffer with malloc and leaves it to the caller, so the bytes are
  // copied out before it is freed.
  pv::Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace deskaid
