// Sealing an outgoing patch on top of the collection's current state; see processor.hpp.
#include "tandri/appstate/processor.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/util/cbcutil.hpp"

#include "common/format.hpp"
#include "common/json_writer.hpp"

#include <chrono>

namespace tandri::appstate {

// Every device MACs the index's JSON bytes, so ours must be the bytes of a standard encoder's
// default escaping: "<", ">", "&", U+2028 and U+2029 as \u escapes. Anything else that differs
// gives the same record a second index MAC, and a second record instead of a replacement.
std::string indexJSON(const std::vector<std::string>& index) {
  pv::json::Writer w({.escapeHtml = true, .escapeLineSeparators = true});
  w.beginArray();
  for (const auto& part : index) w.string(part);
  w.endArray();
  return w.take();
}

pv::Result<pv::Bytes> Processor::EncodePatch(const Context& ctx, pv::ByteView keyID, const HashState& state,
                                             PatchInfo& info) {
  auto keys = getAppStateKey(ctx, keyID);
  if (!keys) return pv::fail(pv::errorf("failed to get app state key details with key ID %x: %w", keyID, keys.error()));
  if (info.Timestamp == TimePoint{}) info.Timestamp = clock_.now();
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(info.Timestamp.time_since_epoch()).count();

  SyncdPatch patch;
  for (MutationInfo& mi : info.Mutations) {
    mi.Value.set_timestamp(millis);
    std::string index = indexJSON(mi.Index);
    WAWebProtobufSyncAction::SyncActionData data;
    data.set_index(index);
    *data.mutable_value() = mi.Value;
    data.set_padding("");
    data.set_version(mi.Version);
    auto plain = proto::encode(data);
    if (!plain) return pv::fail(pv::errorf("failed to marshal mutation: %w", plain.error()));
    // An empty IV asks for a fresh random one, written in front of the ciphertext.
    auto sealed = cbcutil::encrypt((*keys)->ValueEncryption.view(), {}, *plain);
    pv::wipe(*plain);
    if (!sealed) return pv::fail(pv::errorf("failed to encrypt mutation: %w", sealed.error()));
    pv::Bytes valueMAC = generateContentMAC(SyncdMutation::SET, *sealed, keyID, (*keys)->ValueMAC.view());
    pv::Bytes indexMAC = generateIndexMAC(pv::view(index), (*keys)->Index.view());

    SyncdMutation* m = patch.add_mutations();
    m->set_operation(SyncdMutation::SET);
    auto* record = m->mutable_record();
    record->mutable_index()->set_blob(std::string(indexMAC.begin(), indexMAC.end()));
    std::string blob(sealed->begin(), sealed->end());
    blob.append(valueMAC.begin(), valueMAC.end());
    record->mutable_value()->set_blob(std::move(blob));
    record->mutable_keyid()->set_id(std::string(keyID.begin(), keyID.end()));
  }

  const std::string& name = info.Type.str();
  HashState next = state;
  std::vector<pv::Error> warnings;
  // The store alone knows what an outgoing SET replaces: the patch being built is never consulted.
  auto prev = [&](pv::ByteView indexMAC, size_t) { return storedValueMAC(ctx, name, indexMAC); };
  auto st = next.updateHash(patch.mutations(), prev, warnings);
  if (!warnings.empty()) {
    log_->Warnf("Warnings while updating hash for %s (sending new app state): %+v", name, warningList(warnings));
  }
  if (!st) return pv::fail(pv::errorf("failed to update state hash: %w", st.error()));
  next.Version++;

  pv::Bytes snapshotMAC = generateSnapshotMAC(next, name, (*keys)->SnapshotMAC.view());
  patch.set_snapshotmac(std::string(snapshotMAC.begin(), snapshotMAC.end()));
  patch.mutable_keyid()->set_id(std::string(keyID.begin(), keyID.end()));
  auto patchMAC = generatePatchMAC(patch, name, (*keys)->PatchMAC.view(), next.Version);
  if (!patchMAC) return pv::fail(patchMAC.error());
  patch.set_patchmac(std::string(patchMAC->begin(), patchMAC->end()));

  auto encoded = proto::encode(patch);
  if (!encoded) return pv::fail(pv::errorf("failed to marshal compiled patch: %w", encoded.error()));
  return std::move(*encoded);
}

}  // namespace tandri::appstate
