// Fuzz target of the app-state decoder. The first byte picks how the rest is read:
//   0  a SyncdSnapshot, decoded with and without MAC checks;
//   1  a SyncdPatch, decoded with and without MAC checks on a non-zero state;
//   2  the plaintext SyncActionData of one record, sealed here with valid MACs into a snapshot, so
//      the decryption, the action record and the index JSON (any depth, any size) are reached.
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/util/cbcutil.hpp"

#include <cstddef>
#include <cstdint>

using namespace tandri;
using namespace tandri::appstate;

namespace {

const pv::Bytes kKeyID = {1, 2, 3};

SyncdSnapshot sealed(pv::ByteView plaintext) {
  auto keys = expandAppStateKeys(pv::toBytes("fuzz key"));
  WAWebProtobufSyncAction::SyncActionData data;
  std::string index;
  if (proto::decode(plaintext, data)) index = data.index();
  auto ct = cbcutil::encrypt(keys.ValueEncryption.view(), {}, plaintext);
  pv::Bytes valueMAC = generateContentMAC(SyncdMutation::SET, *ct, kKeyID, keys.ValueMAC.view());
  pv::Bytes indexMAC = generateIndexMAC(pv::view(index), keys.Index.view());
  SyncdSnapshot snap;
  snap.mutable_version()->set_version(1);
  snap.mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
  auto* r = snap.add_records();
  r->mutable_keyid()->set_id(std::string(kKeyID.begin(), kKeyID.end()));
  r->mutable_index()->set_blob(std::string(indexMAC.begin(), indexMAC.end()));
  std::string blob(ct->begin(), ct->end());
  blob.append(valueMAC.begin(), valueMAC.end());
  r->mutable_value()->set_blob(blob);
  HashState state;
  state.Version = 1;
  WAPatchIntegrity.SubtractThenAddInPlace(state.Hash, {}, {valueMAC});
  pv::Bytes mac = generateSnapshotMAC(state, "regular", keys.SnapshotMAC.view());
  snap.set_mac(std::string(mac.begin(), mac.end()));
  return snap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pv::ByteView in(data + 1, size - 1);
  auto stores = std::make_shared<testsupport::MemoryStores>();
  stores->keys[kKeyID] = {pv::toBytes("fuzz key"), {}, 1};
  Processor proc(stores, stores, nullptr);
  const Context ctx = Context::background();
  PatchList list{WAPatchRegular, false, {}, std::nullopt};
  HashState from;
  switch (data[0] % 3) {
    case 0: {
      SyncdSnapshot snap;
      if (!proto::decode(in, snap)) return 0;
      list.Snapshot = std::move(snap);
      break;
    }
    case 1: {
      SyncdPatch patch;
      if (!proto::decode(in, patch)) return 0;
      list.Patches.push_back(std::move(patch));
      from.Version = 1;
      from.Hash[0] = 1;
      break;
    }
    default:
      list.Snapshot = sealed(in);
      break;
  }
  for (bool validate : {true, false}) {
    auto r = proc.DecodePatches(ctx, list, from, validate);
    if (!r.Error && r.State.Version == 0 && list.Snapshot && list.Snapshot->version().version() != 0) __builtin_trap();
  }
  (void)proc.GetMissingKeyIDs(ctx, list);
  return 0;
}
