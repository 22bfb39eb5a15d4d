// libFuzzer target: a media host's body through the download checks (MediaVerifier), fed in
// pieces, once on the transferring thread and once on workers over small blocks whose size is no
// multiple of the cipher's.
//
// Input: a flag byte, two bytes of a position, then the body. Flags: bit 0 seals the body as the
// plaintext of a stored file under a fixed key (so that the checks past the MAC are reached), bit 1
// then flips the byte at the position; bit 2 gives the body's true SHA-256 as the stored hash,
// bit 3 the true plaintext hash; bit 4 checks it as unencrypted media; bits 5-7 pick the pieces'
// size. Oracle: both roads give the same verdict and hand the sink the same bytes; a sealed,
// untouched body with its true hashes opens to its plaintext; no crash, leak or sanitizer report.
#include "tandri/media_verifier.hpp"

#include "tandri/tests/stored_media.hpp"

#include <algorithm>
#include <string>

namespace {

using namespace tandri;
using namespace tandri::media;

struct Verdict {
  std::string error;  // empty: the file was accepted
  pv::Bytes handed;
};

Verdict check(const pv::Bytes& key, const pv::Bytes& body, const pv::Bytes& encHash, const pv::Bytes& fileHash,
              size_t piece, const MediaPassLimits& limits) {
  MediaVerifier v(key, MediaDocument, encHash, fileHash, limits);
  BytesSink sink;
  v.reset();
  Verdict out;
  for (size_t off = 0; off < body.size(); off += piece) {
    auto st = v.feed(pv::ByteView(body).subspan(off, std::min(piece, body.size() - off)), sink);
    if (!st) {
      v.abort();
      return {st.error().message(), sink.data};
    }
  }
  auto st = v.finish(sink);
  return {st ? "" : st.error().message(), sink.data};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t at = size_t(data[1]) << 8 | data[2];
  pv::Bytes body(data + 3, data + size);
  const pv::Bytes plain = body;
  const bool sealed = flags & 1, unencrypted = flags & 16;
  const pv::Bytes key = unencrypted ? pv::Bytes{} : testsupport::pattern(32, 7);
  if (sealed && !unencrypted) {
    body = testsupport::sealStored(plain, key, MediaDocument);
    if (flags & 2) body[at % body.size()] ^= 0x40;
  }
  const pv::Bytes encHash = unencrypted ? pv::Bytes{} : (flags & 4) ? testsupport::sha(body) : pv::Bytes(32, 0xee);
  const pv::Bytes fileHash = (flags & 8) ? testsupport::sha(sealed && !unencrypted ? plain : body) : pv::Bytes(32, 0xdd);
  static const size_t kPieces[] = {1, 10, 15, 16, 17, 999, 4000, 65536};
  const size_t piece = kPieces[flags >> 5];

  Verdict inlined = check(key, body, encHash, fileHash, piece, {});
  Verdict workers = check(key, body, encHash, fileHash, piece, {4000, 6 * (4000 + Block::kSlack), 0});
  if (inlined.error != workers.error || inlined.handed != workers.handed) __builtin_trap();
  if (sealed && !unencrypted && !(flags & 2) && (flags & 4) && (flags & 8)) {
    if (!inlined.error.empty() || inlined.handed != plain) __builtin_trap();
  }
  if (passStats().workers != 0 || passStats().blockBytes != 0) __builtin_trap();
  return 0;
}
