// LTHash lanes and the state update; see hash.hpp.
#include "tandri/appstate/hash.hpp"

#include "tandri/appstate/errors.hpp"
#include "tandri/util/hkdfutil.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"

#include <algorithm>

namespace tandri::appstate {

const LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

namespace {

void applyItem(std::span<uint8_t> base, const pv::SecureBytes& exp, bool subtract) {
  for (size_t i = 0; i + 1 < base.size() && i + 1 < exp.size(); i += 2) {
    uint16_t a = static_cast<uint16_t>(base[i] | (base[i + 1] << 8));
    uint16_t b = static_cast<uint16_t>(exp[i] | (exp[i + 1] << 8));
    uint16_t r = subtract ? static_cast<uint16_t>(a - b) : static_cast<uint16_t>(a + b);
    base[i] = static_cast<uint8_t>(r);
    base[i + 1] = static_cast<uint8_t>(r >> 8);
  }
}

}  // namespace

void LTHash::SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<pv::ByteView>& subtract,
                                    const std::vector<pv::ByteView>& add) const {
  for (pv::ByteView item : subtract) applyItem(base, hkdfutil::sha256(item, {}, pv::view(HKDFInfo), HKDFSize), true);
  for (pv::ByteView item : add) applyItem(base, hkdfutil::sha256(item, {}, pv::view(HKDFInfo), HKDFSize), false);
}

pv::Result<pv::ByteView> valueMACOf(const WAWebProtobufsServerSync::SyncdRecord& r, size_t position) {
  const std::string& blob = r.value().blob();
  if (blob.size() < kValueMACSize) {
    return pv::fail(pv::format("value blob of mutation #%d is %d bytes, shorter than its %d-byte MAC", position + 1,
                               blob.size(), kValueMACSize));
  }
  return pv::view(blob).subspan(blob.size() - kValueMACSize);
}

pv::Status HashState::updateHash(const MutationList& mutations, const PrevSetValueMAC& getPrevSetValueMAC,
                                 std::vector<pv::Error>& warnings) {
  std::vector<pv::Bytes> removedStore;
  std::vector<pv::ByteView> added;
  for (int i = 0; i < mutations.size(); ++i) {
    const SyncdMutation& m = mutations[i];
    bool isSet = m.operation() == SyncdMutation::SET;
    if (isSet) {
      auto mac = valueMACOf(m, static_cast<size_t>(i));
      if (!mac) return pv::fail(mac.error());
      added.push_back(*mac);
    }
    pv::ByteView indexMAC = pv::view(m.record().index().blob());
    auto prev = getPrevSetValueMAC(indexMAC, static_cast<size_t>(i));
    if (!prev) return pv::fail(pv::errorf("failed to get value MAC of previous SET operation: %w", prev.error()));
    if (prev->has_value()) {
      removedStore.push_back(std::move(**prev));
    } else if (!isSet) {
      warnings.push_back(pv::errorf("%w for %X", ErrMissingPreviousSetValueOperation, indexMAC));
    }
  }
  std::vector<pv::ByteView> removed(removedStore.begin(), removedStore.end());
  WAPatchIntegrity.SubtractThenAddInPlace(Hash, removed, added);
  return {};
}

bool HashState::hashIsZero() const {
  return std::all_of(Hash.begin(), Hash.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace tandri::appstate
