// The lattice hash of an app-state collection and the collection state it summarises.
//
// LTHash: each item is expanded with HKDF-SHA256 (no salt, info `HKDFInfo`, `HKDFSize` bytes) and
// the expansion, read as 16-bit little-endian lanes, is added to or subtracted from the base lane
// by lane modulo 65536. Addition is commutative and subtraction undoes it, so the hash of a
// collection is the sum over its live records' value MACs whatever order they arrived in.
//
// HashState::updateHash folds a list of mutations into the hash: every SET adds its value MAC,
// every mutation (SET or REMOVE) subtracts the previous value MAC of its index, which the caller's
// callback supplies (from the same patch, from the store, or never for a snapshot). It never
// changes Version.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandri::appstate {

using SyncdMutation = WAWebProtobufsServerSync::SyncdMutation;
using MutationList = google::protobuf::RepeatedPtrField<SyncdMutation>;

struct LTHash {
  std::string_view HKDFInfo;
  uint8_t HKDFSize;

  // Subtracts every item of `subtract`, then adds every item of `add`, in place. `base` must hold
  // HKDFSize bytes.
  void SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<pv::ByteView>& subtract,
                              const std::vector<pv::ByteView>& add) const;
};

// {"WhatsApp Patch Integrity", 128}: the one instance.
extern const LTHash WAPatchIntegrity;

inline constexpr size_t kValueMACSize = 32;

// The value MAC of a record (of a mutation or of a snapshot): the last 32 bytes of its value blob,
// or an error naming the record (numbered from 1) when the blob is shorter.
[[nodiscard]] pv::Result<pv::ByteView> valueMACOf(const WAWebProtobufsServerSync::SyncdRecord& r, size_t position);
[[nodiscard]] inline pv::Result<pv::ByteView> valueMACOf(const SyncdMutation& m, size_t position) {
  return valueMACOf(m.record(), position);
}

struct HashState {
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};

  // (index MAC, position) -> the previous value MAC of that index, or nullopt when there is none.
  using PrevSetValueMAC = std::function<pv::Result<std::optional<pv::Bytes>>(pv::ByteView indexMAC, size_t i)>;

  // Appends warnings (a REMOVE of an index without a value) to `warnings`. On error the hash is
  // unchanged.
  [[nodiscard]] pv::Status updateHash(const MutationList& mutations, const PrevSetValueMAC& getPrevSetValueMAC,
                                      std::vector<pv::Error>& warnings);

  bool hashIsZero() const;
};

}  // namespace tandri::appstate
