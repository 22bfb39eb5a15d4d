// Refusing a snapshot of 1,000,000 records whose MAC is wrong, next to the least work the refusal
// needs: the 128-byte HKDF-SHA256 expansion of every value MAC for the lattice hash and the
// snapshot MAC, done with OpenSSL directly. Ratio of interest: BM_RefuseSnapshotWithWrongMAC /
// BM_BareLatticeHash. The counter peak_rss_growth_MiB is how far the process's peak resident size
// rose during the benchmark above what the fixture already held (run one benchmark per process,
// --benchmark_filter, for a figure of its own).
#include "tandri/appstate/errors.hpp"
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace tandri;
using namespace tandri::appstate;

namespace {

constexpr int kRecords = 1000000;
const pv::Bytes kKeyID = {1, 2, 3, 4, 5, 6};

double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Records shaped as real ones (a 32-byte index MAC, a 16-byte IV, one 16-byte block and a 32-byte
// value MAC, a 6-byte key id), all different; the snapshot MAC is 32 bytes of nothing.
const SyncdSnapshot& snapshot() {
  static const SyncdSnapshot s = [] {
    SyncdSnapshot snap;
    snap.mutable_version()->set_version(1);
    snap.mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    snap.set_mac(std::string(32, '\0'));
    snap.mutable_records()->Reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      std::string tag(reinterpret_cast<const char*>(&i), sizeof i);
      auto* r = snap.add_records();
      r->mutable_index()->set_blob(tag + std::string(32 - tag.size(), 'i'));
      r->mutable_value()->set_blob(tag + std::string(80 - tag.size(), 'v'));
      r->mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
    }
    return snap;
  }();
  return s;
}

void BM_RefuseSnapshotWithWrongMAC(benchmark::State& st) {
  PatchList list{WAPatchRegularLow, false, {}, snapshot()};
  const double before = peakRSSMiB();
  for (auto _ : st) {
    auto stores = std::make_shared<testsupport::MemoryStores>();
    stores->keys[kKeyID] = {pv::toBytes("bench key data"), {}, 1};
    Processor proc(stores, stores, nullptr);
    auto r = proc.DecodePatches(Context::background(), list, HashState{}, true);
    if (!pv::is(r.Error, ErrMismatchingLTHash) || !r.Mutations.empty()) st.SkipWithError("not refused for its MAC");
    benchmark::DoNotOptimize(r);
  }
  st.counters["peak_rss_growth_MiB"] = peakRSSMiB() - before;
  st.SetItemsProcessed(st.iterations() * kRecords);
}

void BM_BareLatticeHash(benchmark::State& st) {
  const auto& snap = snapshot();
  const double before = peakRSSMiB();
  static const std::string_view info = "WhatsApp Patch Integrity";
  auto keys = expandAppStateKeys(pv::toBytes("bench key data"));
  for (auto _ : st) {
    uint8_t hash[128] = {};
    for (const auto& r : snap.records()) {
      const std::string& blob = r.value().blob();
      pv::Bytes exp = testsupport::hkdf(pv::view(blob).last(32), info, 128);
      for (size_t i = 0; i < 128; i += 2) {
        const unsigned lane = (hash[i] | (hash[i + 1] << 8)) + (exp[i] | (exp[i + 1] << 8));
        hash[i] = static_cast<uint8_t>(lane);
        hash[i + 1] = static_cast<uint8_t>(lane >> 8);
      }
    }
    pv::Bytes mac = testsupport::hmac(EVP_sha256(), keys.SnapshotMAC.view(), pv::ByteView(hash, sizeof hash));
    benchmark::DoNotOptimize(mac);
  }
  st.counters["peak_rss_growth_MiB"] = peakRSSMiB() - before;
  st.SetItemsProcessed(st.iterations() * kRecords);
}

// The fixture is built before either benchmark measures its peak.
const bool kBuilt = (snapshot(), true);

BENCHMARK(BM_RefuseSnapshotWithWrongMAC)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareLatticeHash)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
