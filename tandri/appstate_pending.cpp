// App-state events across a stop. The mutations of a fetch that give events are put in the
// device's pending store before their collection's version is stored (applyAppStatePatches), and
// deleted once a handler took every event of that fetch (dispatchAppStateEvents). What an earlier
// run left there is turned into events again, once per client, and offered like a fetch's before
// any fetch of its own goes on (offerKeptAppStateEvents): at its first connect, or at its first
// fetch or send if that comes sooner. Their store effects are applied again on the way (each is
// an overwrite with the mutation's value, in the mutations' order), so a stop between the
// version's store and the effects loses none either.
//
// Stored form of a mutation: a SyncdPatch holding one SyncdMutation, in the clear:
//   version.version       the patch version that carried it
//   mutations[0]          its operation, and its record:
//     index.blob          its index MAC
//     value.blob          its SyncActionData (index JSON, action, action version), not encrypted
//     keyID.ID            the key that sealed it
// The value MAC is not kept: nothing but the mutation log line reads it after the decoding.
#include "tandri/client.hpp"

#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {

std::string text(pv::ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

pv::Result<pv::Bytes> encodePendingMutation(const appstate::Mutation& m) {
  WAWebProtobufSyncAction::SyncActionData data;
  data.set_index(appstate::indexJSON(m.Index));
  if (m.Action) *data.mutable_value() = *m.Action;
  data.set_version(m.Version);
  auto plain = proto::encode(data);
  if (!plain) return pv::fail(plain.error());
  WAWebProtobufsServerSync::SyncdPatch patch;
  patch.mutable_version()->set_version(m.PatchVersion);
  auto* mut = patch.add_mutations();
  mut->set_operation(m.Operation);
  auto* record = mut->mutable_record();
  record->mutable_index()->set_blob(text(m.IndexMAC));
  record->mutable_value()->set_blob(text(*plain));
  record->mutable_keyid()->set_id(text(m.KeyID));
  return proto::encode(patch);
}

pv::Result<appstate::Mutation> decodePendingMutation(pv::ByteView stored) {
  auto patch = proto::decodeAs<WAWebProtobufsServerSync::SyncdPatch>(stored);
  if (!patch) return pv::fail(patch.error());
  if (patch->mutations_size() != 1) return pv::fail("pending app state mutation: not one mutation");
  const auto& mut = patch->mutations(0);
  const auto& record = mut.record();
  auto data = proto::decodeAs<WAWebProtobufSyncAction::SyncActionData>(pv::view(record.value().blob()));
  if (!data) return pv::fail(data.error());
  auto index = appstate::parseIndex(data->index());
  if (!index) return pv::fail(index.error());
  appstate::Mutation m;
  m.KeyID = pv::toBytes(record.keyid().id());
  m.Operation = static_cast<appstate::SyncdMutation::SyncdOperation>(mut.operation());
  if (data->has_value()) m.Action = std::move(*data->mutable_value());
  m.Version = data->version();
  m.Index = std::move(*index);
  m.IndexMAC = pv::toBytes(record.index().blob());
  m.PatchVersion = patch->version().version();
  return m;
}

pv::Result<AppStateFetch> Client::keptAppStateEvents(const Context& ctx) {
  AppStateFetch r;
  if (!Store->PendingAppState) return r;
  {
    // Not beside a fetch: its effects and those of the kept mutations keep one order.
    std::lock_guard lock(AppState.syncLock);
    auto rows = Store->PendingAppState->GetPendingAppState(ctx);
    if (!rows) {
      if (endedByOwnStop(rows.error())) {
        Log->Debugf("Reading kept app state mutations stopped with the client: %v", rows.error());
      } else {
        Log->Warnf("Failed to read kept app state mutations: %v", rows.error());
      }
      return pv::fail(rows.error());
    }
    for (const auto& row : *rows) {
      // Rows this client put belong to fetches of its own, which offer them.
      if (AppState.firstOwnPending != 0 && row.id >= AppState.firstOwnPending) break;
      r.pending.push_back(row.id);
      auto m = decodePendingMutation(row.mutation);
      if (!m) {
        Log->Errorf("Dropping kept app state mutation %d of %s that does not decode: %v", row.id, row.collection, m.error());
        continue;
      }
      std::vector<appstate::Mutation> one{std::move(*m)};
      const WAPatchName name{row.collection};
      auto st = AppState.collectEvents ? AppState.collectEvents(ctx, name, one, row.fullSync, &r.events)
                                       : collectEventsToDispatch(*this, ctx, name, one, row.fullSync, &r.events);
      if (!st) Log->Warnf("Failed to apply kept app state mutation %d of %s: %v", row.id, row.collection, st.error());
    }
  }
  if (!r.pending.empty()) {
    Log->Infof("Offering the events of %d app state mutations kept by an earlier run", r.pending.size());
  }
  return r;
}

void offerKeptAppStateEvents(const std::weak_ptr<Client>& weak) {
  std::shared_ptr<AppStateSync::KeptOffer> offer;
  if (auto cli = weak.lock()) offer = cli->AppState.keptOffer;
  if (!offer || offer->done) return;
  std::lock_guard lock(offer->mu);
  if (offer->done || offer->offering) return;
  offer->offering = true;
  pv::Result<AppStateFetch> kept = pv::fail("the client is gone");
  if (auto cli = weak.lock()) kept = cli->keptAppStateEvents(cli->BackgroundEventCtx);
  if (kept) dispatchAppStateEvents(weak, kept->events, kept->pending);  // holds the client only while it offers
  offer->offering = false;
  offer->done = kept.has_value();  // a failed read is tried again by the next call
}

}  // namespace tandri
