// Fuzz target of the phone's recovery copy of a collection. The first byte's low bit says whether
// the rest is gzip (as the answer's isCompressed flag does); the copy is then read and applied to
// an in-memory store that holds the fuzz key and an older state of every collection.
// Invariants: a copy that is refused leaves the store as it was; one that is taken stores its
// version and its hash, which its records' value MACs must give.
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include <cstddef>
#include <cstdint>

using namespace tandri;
using namespace tandri::appstate;

namespace {

const pv::Bytes kKeyID = {1, 2, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto copy = ParseRecovery(in, (data[0] & 1) != 0);
  if (!copy) return 0;
  auto stores = std::make_shared<testsupport::MemoryStores>();
  stores->keys[kKeyID] = {pv::toBytes("fuzz key"), {}, 1};
  const std::string name = copy->collectionname();
  stores->versions[name] = {1, pv::Bytes(128, 1)};
  stores->macs[name][pv::Bytes(32, 1)] = pv::Bytes(32, 1);
  const auto versionsBefore = stores->versions;
  const auto macsBefore = stores->macs;
  Processor proc(stores, stores, nullptr);
  const uint64_t version = copy->version().version();
  const pv::Bytes hash = pv::toBytes(copy->collectionlthash());
  auto mutations = proc.ProcessRecovery(Context::background(), std::move(*copy));
  if (!mutations) {
    if (stores->versions.size() != versionsBefore.size() || stores->macs != macsBefore) __builtin_trap();
    if (stores->versions.at(name).version != 1 || stores->versions.at(name).hash != pv::Bytes(128, 1)) __builtin_trap();
    return 0;
  }
  const auto& stored = stores->versions.at(name);
  if (stored.version != version || stored.hash != hash) __builtin_trap();
  std::vector<pv::Bytes> macs;
  for (const auto& m : *mutations) macs.push_back(m.ValueMAC);
  if (testsupport::latticeSum(macs) != stored.hash) __builtin_trap();
  return 0;
}
