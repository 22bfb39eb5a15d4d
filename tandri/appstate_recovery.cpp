// The phone's answer to a fatal app-state error: the whole collection in plain form replaces the
// stored one, and its records become the events of a full sync. The receiving road hands it over
// only when it comes from the own account's primary device (device 0): the values carry no MAC
// that could be verified (only that the records give the stated hash), so no other sender may
// replace a collection.
//
// Every failure of the copy itself is logged and the message handled. The events go out after the
// sync lock is released, by the dispatch rule of appstate_events.cpp (a failed event is offered
// again, since a second copy of the same version would be ignored).
#include "tandri/client.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace tandri {

bool handleAppStateRecovery(Client& cli, const Context& ctx, const std::string& requestID,
                            const std::vector<const PeerDataOperationResult*>& results) {
  if (results.empty() || !results[0]->has_syncdsnapshotfatalrecoveryresponse()) {
    cli.Log->Warnf("No app state recovery data received for %s", requestID);
    return true;
  }
  if (results.size() > 1) {
    cli.Log->Warnf("Unexpected number of app state recovery results for %s: %d", requestID, results.size());
  }
  const auto& answer = results[0]->syncdsnapshotfatalrecoveryresponse();
  auto recovery = appstate::ParseRecovery(answer.collectionsnapshot(), answer.iscompressed());
  if (!recovery) {
    cli.Log->Warnf("Failed to parse app state recovery blob for %s: %v", requestID, recovery.error());
    return true;
  }
  const WAPatchName name{recovery->collectionname()};
  const uint64_t version = recovery->version().version();
  std::vector<events::EventPtr> evts;
  {
    std::lock_guard lock(cli.AppState.syncLock);
    auto stored = cli.Store->AppState->GetAppStateVersion(ctx, name.str());
    if (!stored) {
      cli.Log->Errorf("Failed to get current app state %s version for %s: %v", name.str(), requestID, stored.error());
      return true;
    }
    if (stored->version >= version) {
      cli.Log->Infof("Ignoring app state recovery response for %s as current version %d is newer than or equal to recovery version %d",
                     requestID, stored->version, version);
      return true;
    }
    cli.Log->Debugf("Handling app state recovery response for %s", requestID);
    auto mutations = cli.appStateProc().ProcessRecovery(ctx, std::move(*recovery));
    if (!mutations) {
      cli.Log->Warnf("Failed to parse app state recovery blob for %s: %v", requestID, mutations.error());
      return true;
    }
    auto* list = cli.AppState.EmitAppStateEventsOnFullSync ? &evts : nullptr;
    auto st = cli.AppState.collectEvents ? cli.AppState.collectEvents(ctx, name, *mutations, true, list)
                                         : collectEventsToDispatch(cli, ctx, name, *mutations, true, list);
    if (!st) {
      cli.Log->Warnf("Failed to collect app state events for %s: %v", requestID, st.error());
      return true;
    }
  }
  auto done = std::make_shared<events::AppStateSyncComplete>();
  done->Name = name;
  done->Version = version;
  done->Recovery = true;
  evts.push_back(std::move(done));
  dispatchAppStateEvents(cli.weak_from_this(), evts);
  cli.Log->Debugf("Finished handling app state recovery response for %s (%s to v%d)", requestID, name.str(), version);
  return true;
}

}  // namespace tandri
