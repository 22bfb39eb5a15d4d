// The client's app-state sync state: the one processor, the sync lock, the per-collection back-off,
// the key requests sent to the phone, and the seams to the external blob download and the key
// request peer message; the mutation-to-event step, recovery and what starts fetches unasked.
//
// Contract of a fetch (Client::fetchAppState): one sync lock held for the query, downloads,
// decoding, store writes and event collection; events are dispatched after it is released. When an
// answer fails part-way, the patches before the failing one are already stored, so their mutations
// still go through the event step before the error is returned (otherwise the next fetch starts
// after them and those changes never reach the program). For the same reason an event that a
// handler failed is not dropped but offered again (dispatchAppStateEvents), and the mutations
// that give events are kept in the device's pending store from before their version is stored
// until every event of the fetch was taken, so a stop meanwhile loses none (appstate_pending.cpp).
// What an earlier run kept goes first: a fetch or a send of this client offers those events, and
// applies their effects again, before it takes the sync lock (offerKeptAppStateEvents), so an
// older change never lands on a newer one, in the store or in the program's order.
//
// Contract of a send (Client::sendAppState): the patch is sealed on the collection's stored state,
// so two sends of one collection in flight at once would both be sealed on the same version and
// all but one refused with a conflict. A collection's sends therefore run one at a time, each
// holding the collection's send lock from its read of the stored state until the fetch after it
// has stored what it sent (or its resend after a conflict has ended); sends of other collections
// go on beside it. A conflict's patches are applied to the state read again under the sync lock,
// past what a fetch in between (a server notification's) may have stored already.
#pragma once

#include "tandri/appstate/processor.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/sync.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace WAWebProtobufsE2E {
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}

namespace tandri {

class Client;

struct AppStateFetch {
  std::vector<events::EventPtr> events;
  pv::Error error;
  std::vector<int64_t> pending;  // the rows that keep the events' mutations until all are taken
};

struct AppStateSync {
  // Mutations -> events (collection, full sync flag, list to append to or null when no events are
  // kept). Unset: collectEventsToDispatch.
  using CollectEvents = std::function<pv::Status(const Context&, const WAPatchName&, const std::vector<appstate::Mutation>&,
                                                 bool fullSync, std::vector<events::EventPtr>* out)>;
  // The key request peer message to the own phone, ids in order.
  using SendKeyRequest = std::function<pv::Status(const Context&, const std::vector<pv::Bytes>& keyIDs)>;

  bool EmitAppStateEventsOnFullSync = false;
  // Raises the per-mutation record "Received app state mutation" from trace (not written: the
  // module's Logger has no trace level) to a debug line on the client's logger.
  bool AppStateDebugLogs = false;
  CollectEvents collectEvents;          // tests replace the event step
  appstate::DownloadExternalFunc download;  // unset: external blobs fail
  SendKeyRequest sendKeyRequest;        // unset: requests are only logged

  std::once_flag procOnce;
  std::unique_ptr<appstate::Processor> proc;
  std::mutex syncLock;
  // Per collection, taken before the sync lock and held across the send's query; never taken
  // inside a receive batch or while the sync lock is held. A wait for it ends with the caller's
  // context.
  std::mutex sendLocksMu;  // guards the map only
  std::map<std::string, std::shared_ptr<WeightedSemaphore>> sendLocks;
  std::mutex backoffLock;
  std::map<std::string, TimePoint> backoff;
  // The offer of what an earlier run kept (offerKeptAppStateEvents); shared, because an offer
  // waiting to retry does not hold the client.
  struct KeptOffer {
    // Held across the offer, handlers included; taken by every fetch and send before the sync
    // lock, never inside a receive batch (no fetch runs there). Recursive: a handler of the offer
    // may fetch, and goes on without waiting for itself.
    std::recursive_mutex mu;
    bool offering = false;         // under mu
    std::atomic<bool> done{false};
  };
  std::shared_ptr<KeptOffer> keptOffer = std::make_shared<KeptOffer>();
  int64_t firstOwnPending = 0;  // the first pending row this client put (0: none yet); under syncLock
  std::shared_mutex keyRequestsLock;
  std::map<std::string, TimePoint> keyRequests;  // lower-case hex key id -> when last asked
};

// Registers the "server_sync" notification handler and the receiving road's hook for stored
// app-state keys (appstate_notif.cpp); the client calls it once when it is made.
void installAppState(Client& cli);

// The phone's recovery answer (appstate_recovery.cpp): applies the first result's collection copy
// unless the stored version is as new; always true (failures are logged).
using PeerDataOperationResult = WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
bool handleAppStateRecovery(Client& cli, const Context& ctx, const std::string& requestID,
                            const std::vector<const PeerDataOperationResult*>& results);

// --- mutations to effects and events (appstate_events.cpp) ----------------------------------------
// Applies each mutation to the device store and appends its events (the generic AppState of a
// SET first, then the typed one) to `out` when given. A full snapshot of "critical_unblock_low"
// without per-mutation events stores its contacts with one mass insert; only that insert fails
// the call.
pv::Status collectEventsToDispatch(Client& cli, const Context& ctx, const WAPatchName& name,
                                   const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                   std::vector<events::EventPtr>* out);
// The mutations that are not contacts, and the contact entries, each in their order.
std::pair<std::vector<appstate::Mutation>, std::vector<store::ContactEntry>> filterContacts(
    std::vector<appstate::Mutation> mutations);
// One mutation's store update and typed event (null: none).
events::EventPtr dispatchAppState(Client& cli, const Context& ctx, const WAPatchName& name,
                                  const appstate::Mutation& m, bool fullSync);
// Dispatches in order; an event a handler failed is offered again (ClientSettings'
// appStateEventRetryPause, doubling up to appStateEventRetryMaxPause) until it is taken or the
// client is gone. Blocks the calling task meanwhile. Once every event was taken, the `pending`
// rows (AppStateFetch) are deleted; else they stay for the next run.
void dispatchAppStateEvents(const std::weak_ptr<Client>& cli, const std::vector<events::EventPtr>& evts,
                            const std::vector<int64_t>& pending = {});

// Offers, once per client, the events of what an earlier run kept (Client::keptAppStateEvents),
// and returns once a handler took them all or the client is gone. Every fetch and send calls it
// first; the first connect of the client too, so they come without waiting for a fetch. Calls
// beside it wait for it (their changes are newer); a call from one of its handlers returns at once.
void offerKeptAppStateEvents(const std::weak_ptr<Client>& cli);

// The pending store's form of a mutation, and back (appstate_pending.cpp).
pv::Result<pv::Bytes> encodePendingMutation(const appstate::Mutation& m);
pv::Result<appstate::Mutation> decodePendingMutation(pv::ByteView data);

}  // namespace tandri
