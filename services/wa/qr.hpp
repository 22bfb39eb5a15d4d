// A pairing code drawn as text for a terminal: QR at error-correction level L with a quiet zone of
// 2 modules, two module rows per text line in half blocks. Light modules are drawn filled (the
// usual dark-on-light terminal look is inverted on purpose: a dark terminal shows light paper):
//   dark over dark " ", dark over light "▄", light over light "█", light over dark "▀".
// An odd last row is paired with a light row below it (part of the quiet zone).
#pragma once

#include "common/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pv::wa {

inline constexpr int kQRQuietZone = 2;

// The module matrix with its quiet zone, row by row; true is dark.
pv::Result<std::vector<std::vector<bool>>> qrMatrix(std::string_view text);
pv::Result<std::string> renderQR(std::string_view text);

}  // namespace pv::wa
