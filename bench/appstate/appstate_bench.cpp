// Decoding and verifying a snapshot of 10,000 records next to the bare cryptography it must do:
// per record an HMAC-SHA512 content MAC, an AES-256-CBC decryption, an HMAC-SHA256 index MAC and
// one 128-byte HKDF-SHA256 expansion for the lattice hash, plus the snapshot MAC, done with
// OpenSSL directly. Ratio of interest: BM_DecodeSnapshot / BM_BareCrypto (the rest is protobuf
// decoding, JSON index parsing and the in-memory store writes).
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include "tandri/proto/runtime.hpp"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

using namespace tandri;
using namespace tandri::appstate;

namespace {

constexpr int kRecords = 10000;
// Serves as the store's lookup key, as the snapshot's key id and as part of the content MAC, where
// its six bytes account for the length of 7 in BM_BareCrypto.
const pv::Bytes kKeyID = {1, 2, 3, 4, 5, 6};

// Gets a valid snapshot by encoding the mutations as one patch with Processor, then copying the
// patch's records under a snapshot MAC computed here. The key data literal must be the same here
// and in both benchmarks, because the MAC and encryption keys are expanded from it.
struct Fixture {
  SyncdSnapshot snapshot;
  Fixture() {
    auto stores = std::make_shared<testsupport::MemoryStores>();
    stores->keys[kKeyID] = {pv::toBytes("bench key data"), {}, 1};
    Processor proc(stores, stores, nullptr);
    PatchInfo info{TimePoint{} + std::chrono::seconds(1700000000), WAPatchRegularLow, {}};
    for (int i = 0; i < kRecords; ++i) {
      // The loop index makes the muted JIDs distinct, from 100000 to 109999, at a constant six
      // digits.
      auto m = BuildMuteAbs(NewJID(std::to_string(100000 + i), "s.whatsapp.net"), true, std::nullopt).Mutations[0];
      info.Mutations.push_back(std::move(m));
    }
    auto raw = proc.EncodePatch(Context::background(), kKeyID, HashState{}, info);
    auto patch = proto::decodeAs<SyncdPatch>(*raw);
    HashState state;
    state.Version = 1;
    // Holds views into blobs owned by patch, so patch has to stay alive until the hash update
    // below.
    std::vector<pv::ByteView> macs;
    for (const auto& m : patch->mutations()) {
      *snapshot.add_records() = m.record();
      // The last 32 bytes of a value blob are its MAC, the only part of a record that enters the
      // lattice hash.
      macs.push_back(pv::view(m.record().value().blob()).last(32));
    }
    // Nothing is subtracted: the hash starts from a fresh state and adds the MAC of each record in
    // the snapshot.
    WAPatchIntegrity.SubtractThenAddInPlace(state.Hash, {}, macs);
    auto keys = expandAppStateKeys(pv::toBytes("bench key data"));
    pv::Bytes mac = generateSnapshotMAC(state, "regular_low", keys.SnapshotMAC.view());
    snapshot.set_mac(std::string(mac.begin(), mac.end()));
    // Must agree with state.Version above, which was handed to the snapshot MAC.
    snapshot.mutable_version()->set_version(1);
    snapshot.mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
  }
};

const Fixture& fixture() {
  // Built on the first call and shared afterwards. Both benchmarks call this before their timed
  // loop, which keeps the encoding out of the figures.
  static const Fixture f;
  return f;
}

void BM_DecodeSnapshot(benchmark::State& st) {
  const auto& f = fixture();
  PatchList list{WAPatchRegularLow, false, {}, f.snapshot};
  for (auto _ : st) {
    // Fresh stores each round, so that no decode meets records written by the one before. Setting
    // them up counts towards the measured time.
    auto stores = std::make_shared<testsupport::MemoryStores>();
    stores->keys[kKeyID] = {pv::toBytes("bench key data"), {}, 1};
    Processor proc(stores, stores, nullptr);
    auto r = proc.DecodePatches(Context::background(), list, HashState{}, true);
    if (r.Error || r.Mutations.size() != kRecords) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_BareCrypto(benchmark::State& st) {
  const auto& f = fixture();
  auto keys = expandAppStateKeys(pv::toBytes("bench key data"));
  const pv::ByteView enc = keys.ValueEncryption.view(), vmac = keys.ValueMAC.view(), imac = keys.Index.view();
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> plain(4096);
  static const std::string_view info = "WhatsApp Patch Integrity";
  for (auto _ : st) {
    uint8_t acc = 0;
    for (const auto& r : f.snapshot.records()) {
      const std::string& blob = r.value().blob();
      const uint8_t op = 1;
      // The MAC input ends with the length of its prefix as eight bytes, high byte first: 1
      // operation byte + 6 key id bytes = 7. A key id of another length would need another value
      // here.
      const uint8_t len[8] = {0, 0, 0, 0, 0, 0, 0, 7};
      pv::Bytes content = testsupport::cat({pv::ByteView(&op, 1), kKeyID,
                                             pv::view(blob).first(blob.size() - 32), pv::ByteView(len, 8)});
      pv::Bytes mac = testsupport::hmac(EVP_sha512(), vmac, content);
      int n1 = 0, n2 = 0;
      const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, enc.data(), b);
      // A blob is a 16-byte IV, the ciphertext and a 32-byte MAC, so 48 bytes are not ciphertext:
      // an 80-byte blob leaves 32 to decrypt. The ciphertext has to fit in plain, which is reused
      // from record to record.
      EVP_DecryptUpdate(cipher, plain.data(), &n1, b + 16, static_cast<int>(blob.size() - 48));
      EVP_DecryptFinal_ex(cipher, plain.data() + n1, &n2);
      // The index JSON sits inside the plaintext; MAC a span of its size.
      pv::Bytes idx = testsupport::hmac(EVP_sha256(), imac, pv::ByteView(plain.data(), 33));
      pv::Bytes exp = testsupport::hkdf(pv::view(blob).last(32), info, 128);
      // Folds a byte of each result into the value given to DoNotOptimize, so the work has a
      // visible use.
      acc ^= mac[0] ^ idx[0] ^ exp[0];
    }
    benchmark::DoNotOptimize(acc);
  }
  EVP_CIPHER_CTX_free(cipher);
  st.SetItemsProcessed(st.iterations() * kRecords);
}

BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCrypto)->Unit(benchmark::kMillisecond);

}  // namespace
