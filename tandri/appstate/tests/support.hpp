// In-memory app-state key and MAC stores for the processor tests, a logger that keeps its lines, and
// the OpenSSL primitives the tests compute expected values with (independent of the module's own).
#pragma once

#include "tandri/appstate/processor.hpp"

#include "common/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tandri::appstate::testsupport {

// The code under test reaches the data through the two store interfaces, while a test can seed or
// inspect the same public maps directly. Nothing outlives the object, and it takes no lock, so one
// instance must not be used from several threads at once; Lines does lock. The free functions work
// out expected values without touching either class: latticeSum expands each value MAC through
// hkdf and adds the results into one hash.
class MemoryStores final : public store::AppStateSyncKeyStore, public store::AppStateStore {
 public:
  std::map<pv::Bytes, store::AppStateSyncKey> keys;
  std::map<std::string, store::AppStateVersion> versions;
  // collection -> index MAC -> value MAC
  std::map<std::string, std::map<pv::Bytes, pv::Bytes>> macs;
  // Goes up on each GetAppStateSyncKey call, misses and forced failures included.
  int keyReads = 0;
  pv::Error failKeyRead;  // set: every key read fails with it

  // Does not look at keys, so entries seeded there are visible only through GetAppStateSyncKey.
  pv::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(store::Ctx) override { return {}; }
  pv::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(store::Ctx, pv::ByteView id) override {
    ++keyReads;
    if (failKeyRead) return pv::fail(failKeyRead);
    auto it = keys.find(pv::Bytes(id.begin(), id.end()));
    // An unknown ID is a success holding an empty optional, which callers can tell apart from the
    // failure above.
    if (it == keys.end()) return std::optional<store::AppStateSyncKey>{};
    return std::optional<store::AppStateSyncKey>{it->second};
  }
  pv::Result<pv::Bytes> GetLatestAppStateSyncKeyID(store::Ctx) override { return pv::Bytes{}; }
  pv::Status PutAppStateSyncKey(store::Ctx, pv::ByteView id, const store::AppStateSyncKey& key) override {
    keys[pv::Bytes(id.begin(), id.end())] = key;
    return {};
  }

  pv::Status DeleteAppStateMutationMACs(store::Ctx, const std::string& name, const std::vector<pv::Bytes>& idx) override {
    for (const auto& i : idx) macs[name].erase(i);
    return {};
  }
  pv::Status DeleteAppStateVersion(store::Ctx, const std::string& name) override {
    versions.erase(name);
    macs.erase(name);  // as the device store: the collection's MACs go with its version
    return {};
  }
  pv::Result<pv::Bytes> GetAppStateMutationMAC(store::Ctx, const std::string& name, pv::ByteView idx) override {
    // Indexing creates an empty inner map for an unknown collection, so finding a name in macs
    // does not prove that a MAC was stored.
    auto& m = macs[name];
    auto it = m.find(pv::Bytes(idx.begin(), idx.end()));
    return it == m.end() ? pv::Bytes{} : it->second;
  }
  pv::Result<store::AppStateVersion> GetAppStateVersion(store::Ctx, const std::string& name) override {
    auto it = versions.find(name);
    // An unknown collection reads as version 0 with 128 zero bytes, the same starting point
    // latticeSum uses.
    return it == versions.end() ? store::AppStateVersion{0, pv::Bytes(128)} : it->second;
  }
  pv::Status PutAppStateMutationMACs(store::Ctx, const std::string& name, uint64_t,
                                     const std::vector<store::AppStateMutationMAC>& add) override {
    // The version argument is ignored, and a repeated index MAC replaces the earlier value MAC.
    for (const auto& m : add) macs[name][m.IndexMAC] = m.ValueMAC;
    return {};
  }
  pv::Status PutAppStateVersion(store::Ctx, const std::string& name, uint64_t version, pv::ByteView hash) override {
    versions[name] = {version, pv::Bytes(hash.begin(), hash.end())};
    return {};
  }
};

class Lines final : public Logger {
 public:
  std::mutex m;
  std::vector<std::string> lines;
  LoggerPtr Sub(std::string_view) override { return nullptr; }
  void write(Level, std::string_view text) override {
    std::lock_guard l(m);
    lines.emplace_back(text);
  }
  size_t count(std::string_view part) {
    std::lock_guard l(m);
    size_t n = 0;
    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
};

// No salt is set, so HKDF-SHA256 runs with its default one; n can be at most 255 * 32 = 8160
// bytes.
inline pv::Bytes hkdf(pv::ByteView ikm, std::string_view info, size_t n) {
  pv::Bytes out(n);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size()));
  size_t len = n;
  EVP_PKEY_derive(c, out.data(), &len);
  EVP_PKEY_CTX_free(c);
  return out;
}

inline pv::Bytes hmac(const EVP_MD* md, pv::ByteView key, pv::ByteView data) {
  // Sized for the largest digest, then cut to what was written, such as 32 bytes for SHA-256.
  pv::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

inline pv::Bytes cat(std::initializer_list<pv::ByteView> parts) {
  pv::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline pv::Bytes bytes(std::string_view s) { return pv::toBytes(s); }

// The collection hash of the given value MACs from zero: each MAC's 128-byte HKDF expansion added
// lane by lane (16-bit little-endian, modulo 65536).
inline pv::Bytes latticeSum(const std::vector<pv::Bytes>& valueMACs) {
  pv::Bytes sum(128);
  for (const auto& mac : valueMACs) {
    pv::Bytes exp = hkdf(mac, "WhatsApp Patch Integrity", 128);
    for (size_t i = 0; i < sum.size(); i += 2) {
      // Lanes 0xFFFF and 0x0002 add up to 0x10001; the bytes stored are 01 00, and the carry is
      // dropped instead of reaching the next lane. Addition makes the order of the MACs
      // irrelevant, but a duplicate counts twice.
      const unsigned lane = (sum[i] | (sum[i + 1] << 8)) + (exp[i] | (exp[i + 1] << 8));
      sum[i] = static_cast<uint8_t>(lane);
      sum[i + 1] = static_cast<uint8_t>(lane >> 8);
    }
  }
  return sum;
}

}  // namespace tandri::appstate::testsupport
