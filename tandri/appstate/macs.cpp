// Key expansion and the MAC layouts; see macs.hpp.
#include "tandri/appstate/macs.hpp"

#include "tandri/util/hkdfutil.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tandri::appstate {

namespace {

// Derives the app-state subkeys and computes the index, content, snapshot and patch MACs, each an
// HMAC over pieces in a fixed order. Versions and lengths enter as eight big-endian bytes. The
// patch MAC covers the snapshot MAC and the value MACs at the blob ends, so those must be in the
// patch first.
std::array<uint8_t, 8> bigEndian64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace

// Cuts one 160-byte HKDF output into five 32-byte keys, part(2) being bytes 64 to 95. They fill
// the struct by position, so reordering its fields would silently swap keys.
ExpandedAppStateKeys expandAppStateKeys(pv::ByteView keyData) {
  static constexpr std::string_view kInfo = "WhatsApp Mutation Keys";
  pv::SecureBytes all = hkdfutil::sha256(keyData, {}, pv::view(kInfo), 160);
  auto part = [&](size_t i) { return pv::SecureBytes(all.view().subspan(i * 32, 32)); };
  return {part(0), part(1), part(2), part(3), part(4)};
}

pv::Bytes concatAndHMAC(MACHash hash, pv::ByteView key, const std::vector<pv::ByteView>& pieces) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Stands in for an empty key's data, since EVP_MAC_init takes a null key pointer as no key
  // given.
  static const uint8_t none = 0;
  char digest[8];
  // Seven bytes are the six letters of either name plus the terminating NUL.
  std::memcpy(digest, hash == MACHash::SHA256 ? "SHA256" : "SHA512", 7);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac), &EVP_MAC_CTX_free);
  pv::Bytes out(hash == MACHash::SHA256 ? 32 : 64);
  size_t len = 0;
  // OpenSSL fails here only when it cannot allocate; a made-up MAC could then match a forged one,
  // so the process stops instead.
  bool ok = hmac && ctx && EVP_MAC_init(ctx.get(), key.empty() ? &none : key.data(), key.size(), params);
  for (pv::ByteView p : pieces) {
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx.get(), p.data(), p.size());
  }
  if (!ok || !EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) || len != out.size()) std::abort();
  return out;
}

pv::Bytes generateIndexMAC(pv::ByteView indexJSON, pv::ByteView key) {
  return concatAndHMAC(MACHash::SHA256, key, {indexJSON});
}

// The last piece counts the operation byte plus the key ID: a 3-byte ID gives 4. The 64-byte
// HMAC-SHA512 is cut to 32 bytes, the size valueMACOf reads back.
pv::Bytes generateContentMAC(SyncdMutation::SyncdOperation op, pv::ByteView data, pv::ByteView keyID,
                             pv::ByteView key) {
  const uint8_t opByte = static_cast<uint8_t>(op + 1);
  auto keyLen = bigEndian64(keyID.size() + 1);
  pv::Bytes mac = concatAndHMAC(MACHash::SHA512, key, {pv::ByteView(&opByte, 1), keyID, data, keyLen});
  mac.resize(32);
  return mac;
}

// Version is part of the input, so EncodePatch increments it before calling this.
pv::Bytes generateSnapshotMAC(const HashState& state, std::string_view name, pv::ByteView key) {
  auto version = bigEndian64(state.Version);
  return concatAndHMAC(MACHash::SHA256, key, {state.Hash, version, pv::view(name)});
}

// Fails if a mutation's blob is too short to hold a value MAC; mutation order affects the result.
pv::Result<pv::Bytes> generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, std::string_view name,
                                       pv::ByteView key, uint64_t version) {
  std::vector<pv::ByteView> pieces;
  pieces.reserve(static_cast<size_t>(patch.mutations_size()) + 3);
  pieces.push_back(pv::view(patch.snapshotmac()));
  for (int i = 0; i < patch.mutations_size(); ++i) {
    auto mac = valueMACOf(patch.mutations(i), static_cast<size_t>(i));
    if (!mac) return pv::fail(mac.error());
    pieces.push_back(*mac);
  }
  // Needs a name because pieces keeps only a view of it until the HMAC runs.
  auto v = bigEndian64(version);
  pieces.push_back(v);
  pieces.push_back(pv::view(name));
  return concatAndHMAC(MACHash::SHA256, key, pieces);
}

// Unequal lengths are false, two empty views are equal, and CRYPTO_memcmp's timing does not depend
// on where the bytes differ.
bool macEqual(pv::ByteView a, pv::ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tandri::appstate
