/*
 * Encodes text with libqrencode and draws it for a terminal: qrMatrix copies the modules into a
 * padded grid, and renderQR folds two grid rows into each line of half blocks.
 */
#include "services/wa/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

namespace pv::wa {

pv::Result<std::vector<std::vector<bool>>> qrMatrix(std::string_view text) {
  std::string data(text);  // QRcode_encodeData reads exactly this many bytes
  // Version 0 lets the library pick the smallest size that fits the data.
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                   0, QR_ECLEVEL_L);
  if (!code) return pv::fail(std::string("qr encode: ") + std::strerror(errno));
  int w = code->width;
  int n = w + 2 * kQRQuietZone;
  std::vector<std::vector<bool>> m(n, std::vector<bool>(n, false));
  for (int y = 0; y < w; y++) {
    // Bit 0 of a module byte is its colour; the higher bits describe its role and are masked off.
    for (int x = 0; x < w; x++) m[y + kQRQuietZone][x + kQRQuietZone] = code->data[y * w + x] & 1;
  }
  QRcode_free(code);
  return m;
}

pv::Result<std::string> renderQR(std::string_view text) {
  auto m = qrMatrix(text);
  if (!m) return pv::fail(m.error());
  size_t n = m->size();
  std::string out;
  // A block is 3 bytes in UTF-8. A code 21 modules wide gives n = 25: 13 lines of at most 76
  // bytes, so 988 are reserved.
  out.reserve((n + 1) / 2 * (n * 3 + 1));
  for (size_t y = 0; y < n; y += 2) {
    for (size_t x = 0; x < n; x++) {
      bool top = (*m)[y][x];
      bool bottom = y + 1 < n && (*m)[y + 1][x];
      if (top && bottom) {
        out += ' ';
      } else if (top) {
        out += "\u2584";  // ▄
      } else if (bottom) {
        out += "\u2580";  // ▀
      } else {
        out += "\u2588";  // █
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace pv::wa
