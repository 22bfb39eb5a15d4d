// LTHash lanes and the state update; see hash.hpp.
#include "tandri/appstate/hash.hpp"

#include "tandri/appstate/errors.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tandri::appstate {

const LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

namespace {

// HKDF-SHA256 (RFC 5869) of one item with no salt, built on one reused digest context: the lattice
// hash expands every value MAC of a collection, and a full snapshot has one per record, so the
// generic HKDF (a key derivation object per call) would dominate the cost of checking it. Same
// output: PRK = HMAC(32 zero bytes, item); T(n) = HMAC(PRK, T(n-1) | info | n). Nothing here is
// secret: the items are MACs that travel in the clear.
class Expander {
 public:
  Expander() : ctx_(EVP_MD_CTX_new()) {}
  ~Expander() { EVP_MD_CTX_free(ctx_); }
  Expander(const Expander&) = delete;
  Expander& operator=(const Expander&) = delete;

  void expand(pv::ByteView item, pv::ByteView info, std::span<uint8_t> out) {
    static const uint8_t zeros[32] = {};
    uint8_t prk[32], t[32];
    hmac(pv::ByteView(zeros, sizeof zeros), {item}, prk);
    size_t done = 0;
    for (uint8_t n = 1; done < out.size(); ++n) {
      const pv::ByteView prev = n == 1 ? pv::ByteView() : pv::ByteView(t, sizeof t);
      hmac(pv::ByteView(prk, sizeof prk), {prev, info, pv::ByteView(&n, 1)}, t);
      const size_t take = std::min(sizeof t, out.size() - done);
      std::copy_n(t, take, out.begin() + static_cast<std::ptrdiff_t>(done));
      done += take;
    }
  }

 private:
  static const EVP_MD* md() {
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
  }
  // HMAC-SHA256 of the pieces under a key of at most one block (64 bytes).
  void hmac(pv::ByteView key, std::initializer_list<pv::ByteView> pieces, uint8_t out[32]) {
    uint8_t pad[64] = {};
    std::copy(key.begin(), key.end(), pad);
    for (auto& b : pad) b ^= 0x36;
    uint8_t inner[32];
    digest({pv::ByteView(pad, sizeof pad)}, pieces, inner);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    digest({pv::ByteView(pad, sizeof pad)}, {pv::ByteView(inner, sizeof inner)}, out);
  }
  void digest(std::initializer_list<pv::ByteView> a, std::initializer_list<pv::ByteView> b, uint8_t out[32]) {
    unsigned len = 0;
    bool ok = EVP_DigestInit_ex2(ctx_, md(), nullptr) == 1;
    for (auto p : a) ok = ok && EVP_DigestUpdate(ctx_, p.data(), p.size()) == 1;
    for (auto p : b) ok = ok && EVP_DigestUpdate(ctx_, p.data(), p.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx_, out, &len) != 1 || len != 32) {
      // SHA-256 of bytes in memory cannot fail but in the library itself.
      std::fprintf(stderr, "tandri: SHA-256 failed\n");
      std::abort();
    }
  }
  EVP_MD_CTX* ctx_;
};

void applyItem(std::span<uint8_t> base, std::span<const uint8_t> exp, bool subtract) {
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
  Expander expander;
  std::vector<uint8_t> exp(HKDFSize);
  for (pv::ByteView item : subtract) {
    expander.expand(item, pv::view(HKDFInfo), exp);
    applyItem(base, exp, true);
  }
  for (pv::ByteView item : add) {
    expander.expand(item, pv::view(HKDFInfo), exp);
    applyItem(base, exp, false);
  }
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
