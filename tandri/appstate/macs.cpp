// Key expansion and the MAC layouts; see macs.hpp.
#include "tandri/appstate/macs.hpp"

#include "tandri/util/hkdfutil.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tandri::appstate {

namespace {

std::array<uint8_t, 8> bigEndian64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

}  // namespace

ExpandedAppStateKeys expandAppStateKeys(pv::ByteView keyData) {
  static constexpr std::string_view kInfo = "WhatsApp Mutation Keys";
  pv::SecureBytes all = hkdfutil::sha256(keyData, {}, pv::view(kInfo), 160);
  auto part = [&](size_t i) { return pv::SecureBytes(all.view().subspan(i * 32, 32)); };
  return {part(0), part(1), part(2), part(3), part(4)};
}

pv::Bytes concatAndHMAC(MACHash hash, pv::ByteView key, const std::vector<pv::ByteView>& pieces) {
  const EVP_MD* md = hash == MACHash::SHA256 ? EVP_sha256() : EVP_sha512();
  static const uint8_t none = 0;
  HMAC_CTX* ctx = HMAC_CTX_new();
  pv::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC_Init_ex(ctx, key.empty() ? &none : key.data(), static_cast<int>(key.size()), md, nullptr);
  for (pv::ByteView p : pieces) HMAC_Update(ctx, p.empty() ? &none : p.data(), p.size());
  HMAC_Final(ctx, out.data(), &len);
  HMAC_CTX_free(ctx);
  out.resize(len);
  return out;
}

pv::Bytes generateIndexMAC(pv::ByteView indexJSON, pv::ByteView key) {
  return concatAndHMAC(MACHash::SHA256, key, {indexJSON});
}

pv::Bytes generateContentMAC(SyncdMutation::SyncdOperation op, pv::ByteView data, pv::ByteView keyID,
                             pv::ByteView key) {
  const uint8_t opByte = static_cast<uint8_t>(op + 1);
  auto keyLen = bigEndian64(keyID.size() + 1);
  pv::Bytes mac = concatAndHMAC(MACHash::SHA512, key, {pv::ByteView(&opByte, 1), keyID, data, keyLen});
  mac.resize(32);
  return mac;
}

pv::Bytes generateSnapshotMAC(const HashState& state, std::string_view name, pv::ByteView key) {
  auto version = bigEndian64(state.Version);
  return concatAndHMAC(MACHash::SHA256, key, {state.Hash, version, pv::view(name)});
}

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
  auto v = bigEndian64(version);
  pieces.push_back(v);
  pieces.push_back(pv::view(name));
  return concatAndHMAC(MACHash::SHA256, key, pieces);
}

bool macEqual(pv::ByteView a, pv::ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tandri::appstate
