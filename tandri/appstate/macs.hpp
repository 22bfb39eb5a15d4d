// The five working keys of an app-state sync key and the four MACs that seal app state.
//
// Keys: HKDF-SHA256(key data, no salt, "WhatsApp Mutation Keys", 160 bytes) cut into five 32-byte
// keys in this order: Index, ValueEncryption, ValueMAC, SnapshotMAC, PatchMAC.
//
// MAC inputs (all integers big-endian):
//   index MAC    HMAC-SHA256(Index, index JSON bytes)
//   content MAC  HMAC-SHA512(ValueMAC, [operation + 1] || key id || IV || ciphertext || u64(len(key id) + 1)),
//                first 32 bytes
//   snapshot MAC HMAC-SHA256(SnapshotMAC, hash[128] || u64(version) || collection name)
//   patch MAC    HMAC-SHA256(PatchMAC, snapshotMAC || value MAC of every mutation in order || u64(version)
//                || collection name)
#pragma once

#include "tandri/appstate/hash.hpp"

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <string_view>
#include <vector>

namespace tandri::appstate {

struct ExpandedAppStateKeys {
  pv::SecureBytes Index;
  pv::SecureBytes ValueEncryption;
  pv::SecureBytes ValueMAC;
  pv::SecureBytes SnapshotMAC;
  pv::SecureBytes PatchMAC;
};

ExpandedAppStateKeys expandAppStateKeys(pv::ByteView keyData);

enum class MACHash { SHA256, SHA512 };

// The HMAC of the concatenated pieces (32 or 64 bytes).
pv::Bytes concatAndHMAC(MACHash hash, pv::ByteView key, const std::vector<pv::ByteView>& pieces);

pv::Bytes generateIndexMAC(pv::ByteView indexJSON, pv::ByteView key);
// `data` is the IV followed by the ciphertext (the value blob without its MAC).
pv::Bytes generateContentMAC(SyncdMutation::SyncdOperation op, pv::ByteView data, pv::ByteView keyID,
                             pv::ByteView key);
pv::Bytes generateSnapshotMAC(const HashState& state, std::string_view name, pv::ByteView key);
// Fails when a mutation's value blob is shorter than its MAC.
[[nodiscard]] pv::Result<pv::Bytes> generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch,
                                                     std::string_view name, pv::ByteView key, uint64_t version);

// Constant time; different lengths never match.
bool macEqual(pv::ByteView a, pv::ByteView b);

}  // namespace tandri::appstate
