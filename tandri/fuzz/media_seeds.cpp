// Seed writer of the media-check fuzz target: `media_fuzz_seeds <dir>` writes one input per file.
// Sealed plaintexts with their true hashes (empty, one block, past a block edge, the largest the
// runs take) in every piece size, the same with a flipped byte, unencrypted bodies, and a body
// that is not a stored file.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/tests/stored_media.hpp"

#include <vector>

namespace {

pv::Bytes input(uint8_t flags, uint16_t at, const pv::Bytes& body) {
  pv::Bytes out{flags, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<pv::Bytes> seeds;
  for (size_t size : {size_t(0), size_t(3990), size_t(4001), size_t(120000)}) {
    pv::Bytes plain = tandri::testsupport::pattern(size, static_cast<uint8_t>(size));
    for (uint8_t piece = 0; piece < 8; ++piece) seeds.push_back(input(static_cast<uint8_t>(0x0d | piece << 5), 0, plain));
    seeds.push_back(input(0x0f, static_cast<uint16_t>(size / 2), plain));
    seeds.push_back(input(0x0f, static_cast<uint16_t>(size + 20), plain));  // in the MAC
    seeds.push_back(input(0x18 | 3 << 5, 0, plain));
  }
  seeds.push_back(input(0x04 | 4 << 5, 0, tandri::testsupport::pattern(9000, 1)));
  return tandri::fuzz::writeSeeds(argc, argv, seeds);
}
