// App-state sync on the client: fetching collections (snapshot or patches), applying them, asking
// the phone for missing keys once a day per key, and sending patches, one at a time per
// collection, with one resend after a conflict. See appstate_sync.hpp for the locks and the rule
// for answers that fail part-way.
#include "tandri/client.hpp"

#include "tandri/appstate/errors.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/unix_time.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"

#include <chrono>
#include <ctime>

namespace tandri {

namespace {

constexpr std::string_view kAppStateNS = "w:sync:app:state";
// A key last asked for at 10:00 is skipped up to and including 10:00 the next day, and asked for
// again after that.
constexpr auto kKeyRequestInterval = std::chrono::hours(24);

// RFC 3339 with seconds and the zone offset (UTC here).
std::string rfc3339(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Copies no more bytes than the shorter of the two hashes has, so a stored hash of unexpected
// length cannot run past either buffer.
appstate::HashState fromStored(const store::AppStateVersion& v) {
  appstate::HashState s;
  s.Version = v.version;
  std::copy_n(v.hash.begin(), std::min(v.hash.size(), s.Hash.size()), s.Hash.begin());
  return s;
}

Node syncQuery(Node collection) { return Node{"sync", std::nullopt, NodeList{std::move(collection)}}; }

// Null when either element is absent; both callers turn that into a missing-element error. The
// pointer does not own the node, so the caller keeps `resp` for as long as it reads the answer.
const Node* answerCollection(const NodeRef& resp) {
  auto [node, ok] = resp->GetOptionalChildByTag({"sync", "collection"});
  return ok ? node : nullptr;
}

// Dispatches in a new task, in order: the caller may hold locks that a handler needs.
void dispatchLater(const std::shared_ptr<Client>& cli, AppStateFetch r) {
  // Rows without events still go on: dispatching is what deletes them, and left alone they would
  // be offered again by the next run.
  if (r.events.empty() && r.pending.empty()) return;
  // Captures the client weakly, because the dispatch may wait a long time between retries and must
  // not keep the client alive meanwhile.
  cli->goJoined([weak = std::weak_ptr<Client>(cli), evts = std::move(r.events), pending = std::move(r.pending)] {
    dispatchAppStateEvents(weak, evts, pending);
  });
}

}  // namespace

// Builds the processor on first use; call_once makes tasks that arrive together wait for the same
// instance.
appstate::Processor& Client::appStateProc() {
  std::call_once(AppState.procOnce, [&] {
    AppState.proc = std::make_unique<appstate::Processor>(Store->AppStateKeys, Store->AppState, Log->Sub("AppState"),
                                                          clock());
  });
  return *AppState.proc;
}

// Dispatches before looking at the error, since a fetch that failed on a later page may still
// carry events of pages already stored. The sync lock is free again by then, so a handler may
// fetch.
pv::Status Client::FetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced) {
  auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  dispatchAppStateEvents(weak_from_this(), r.events, r.pending);
  if (r.error) return pv::fail(r.error);
  return {};
}

// Collects events but does not dispatch them: the caller must pass both `events` and `pending` on,
// after this returns and also when `error` is set. The state runs through the loop page by page,
// each page being applied to the state that the one before it left.
AppStateFetch Client::fetchAppState(const Context& ctx, const WAPatchName& name, bool fullSync, bool onlyIfNotSynced,
                                    bool offerKept) {
  // Has to come before the sync lock, which is not recursive and which the offer takes itself to
  // read the kept rows. sendAppState passes false because it has made the offer at its own start.
  if (offerKept) offerKeptAppStateEvents(weak_from_this());
  AppStateFetch r;
  std::lock_guard lock(AppState.syncLock);
  {
    std::lock_guard b(AppState.backoffLock);
    auto it = AppState.backoff.find(name.str());
    // An expired entry stays in the map without effect until the next rate limit overwrites it.
    if (it != AppState.backoff.end() && clock().now() < it->second) {
      return {{}, pv::errorf("%w: not fetching %s until %s", ErrAppStateRateLimited, name.str(), rfc3339(it->second)), {}};
    }
  }
  // Forgetting the stored version makes the read below start from 0. With, say, version 7 still
  // stored, the snapshot would be refused further down as landing on a non-empty state.
  if (fullSync) {
    if (auto st = Store->AppState->DeleteAppStateVersion(ctx, name.str()); !st) {
      return {{}, pv::errorf("failed to reset app state %s version: %w", name.str(), st.error()), {}};
    }
  }
  auto stored = Store->AppState->GetAppStateVersion(ctx, name.str());
  if (!stored) return {{}, pv::errorf("failed to get app state %s version: %w", name.str(), stored.error()), {}};
  appstate::HashState state = fromStored(*stored);
  // Version 0 means the collection was never synced, so even a plain fetch becomes a full one.
  // With `onlyIfNotSynced`, a collection that has a version ends here without a query, an event or
  // an error.
  if (state.Version == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    return r;
  }
  // A null list turns off the events and the pending rows of a full sync, while the mutations'
  // store effects are still applied.
  std::vector<events::EventPtr>* collect = fullSync && !AppState.EmitAppStateEventsOnFullSync ? nullptr : &r.events;
  const uint64_t fromVersion = state.Version;

  bool wantSnapshot = fullSync;
  // Only the first query may ask for a snapshot. If it brings version 5 and says there is more,
  // the next one asks for the patches after 5.
  for (bool more = true; more; wantSnapshot = false) {
    auto list = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!list) {
      const IQError* iq = pv::as<IQError>(list.error());
      // Remembers the server's pause for this collection only: a backoff of 60 received at
      // 12:00:00 refuses its fetches until 12:01:00. The saturating arithmetic keeps a huge number
      // from overflowing the time.
      if (iq && iq->Code == 429 && iq->ErrorNode) {
        int64_t secs = iq->ErrorNode->AttrGetter().OptionalInt("backoff");
        if (secs > 0) {
          std::lock_guard b(AppState.backoffLock);
          AppState.backoff[name.str()] = saturatingAdd(clock().now(), saturatingDuration(secs, kSecond));
        }
      }
      // A query cut short by the caller's context or by the client's stop is not announced as a
      // sync error.
      if (fullSync && !ctx.done() && !BackgroundEventCtx.done()) {
        auto e = std::make_shared<events::AppStateSyncError>();
        e->Name = name;
        e->Error = list.error();
        e->FullSync = true;
        (void)dispatchEvent(e);
      }
      // Returns `r` itself, not a fresh result, so events and rows of earlier pages reach the
      // caller with the error.
      r.error = pv::errorf("failed to fetch app state %s patches: %w", name.str(), list.error());
      return r;
    }
    if (list->Snapshot && !wantSnapshot) {
      r.error = pv::Error::make(pv::format("server unexpectedly returned snapshot for %s without asking", name.str()));
      return r;
    }
    // A snapshot is the whole collection, so it may only be applied to version 0 with a zero hash.
    if (list->Snapshot && (state.Version != 0 || !state.hashIsZero())) {
      r.error = pv::Error::make(pv::format("unexpected non-empty input state (v%d) for %s when applying snapshot",
                                           state.Version, name.str()));
      return r;
    }
    auto [next, err] = applyAppStatePatches(ctx, name, state, *list, fullSync, collect, &r.pending);
    if (err) {
      r.error = err;
      return r;
    }
    state = next;
    more = list->HasMorePatches;
  }
  // Appended last, so handlers see it after the mutations' events. It goes straight to `r.events`,
  // and is therefore sent even when the per-mutation events are off.
  if (fullSync) {
    Log->Debugf("Full sync of app state %s completed. Current version: %d", name.str(), state.Version);
    auto done = std::make_shared<events::AppStateSyncComplete>();
    done->Name = name;
    done->Version = state.Version;
    r.events.push_back(done);
  } else {
    Log->Debugf("Synced app state %s from version %d to %d", name.str(), fromVersion, state.Version);
  }
  return r;
}

// Asks either for a snapshot, leaving the version out, or for the patches after `fromVersion`.
// External blobs are downloaded while the answer is parsed, so a failed download can fail the
// fetch.
pv::Result<appstate::PatchList> Client::fetchAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                             uint64_t fromVersion, bool snapshot) {
  AttrMap attrs{{"name", name.str()}, {"return_snapshot", std::string(snapshot ? "true" : "false")}};
  if (!snapshot) attrs.set("version", std::to_string(fromVersion));
  infoQuery q;
  q.Namespace = kAppStateNS;
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{syncQuery(Node{"collection", std::move(attrs), {}})};
  auto resp = sendIQ(ctx, std::move(q));
  if (!resp) return pv::fail(resp.error());
  const Node* collection = answerCollection(*resp);
  if (!collection) return pv::fail(makeElementMissingError("collection", "app state patch response"));
  return appstate::ParsePatchList(ctx, *collection, AppState.download);
}

// The caller holds the sync lock, which also guards `firstOwnPending`. State and error are
// returned together and both count: after a partial failure the state is that of the last patches
// stored. `out` and `pending` are appended to, so several pages can share them.
std::pair<appstate::HashState, pv::Error> Client::applyAppStatePatches(const Context& ctx, const WAPatchName& name,
                                                                       const appstate::HashState& state,
                                                                       const appstate::PatchList& list, bool fullSync,
                                                                       std::vector<events::EventPtr>* out,
                                                                       std::vector<int64_t>* pending) {
  // Mutations that give events are kept until the events are taken, from before their version
  // is stored: a stop in between must not leave the version past events that never went out.
  appstate::BeforeStoreFunc keep;
  if (out && pending && Store->PendingAppState) {
    // Refers to this call's locals, so it must not be run after the call has returned. Any failure
    // to encode or put the rows is returned to the processor as an error.
    keep = [&](const Context& c, std::span<const appstate::Mutation> ms) -> pv::Status {
      if (ms.empty()) return {};
      std::vector<store::PendingAppStateMutation> rows;
      rows.reserve(ms.size());
      for (const auto& m : ms) {
        auto encoded = encodePendingMutation(m);
        if (!encoded) return pv::fail(encoded.error());
        // The id is 0 here because the store assigns it; the real ids come back from the put.
        rows.push_back({0, name.str(), fullSync, std::move(*encoded)});
      }
      auto ids = Store->PendingAppState->PutPendingAppState(c, rows);
      if (!ids) return pv::fail(pv::errorf("failed to keep app state mutations until their events are taken: %w", ids.error()));
      // Set once, to mark where this client's rows begin. If an earlier run left rows 4 and 5 and
      // this put gets 6, keptAppStateEvents takes 4 and 5 and stops at 6.
      if (AppState.firstOwnPending == 0 && !ids->empty()) AppState.firstOwnPending = ids->front();
      pending->insert(pending->end(), ids->begin(), ids->end());
      return {};
    };
  }
  auto result = appStateProc().DecodePatches(ctx, list, state, true, keep);
  // The patches decoded before a failure are stored already: their events go out either way.
  pv::Error eventErr;
  if (!result.Mutations.empty()) {
    auto st = AppState.collectEvents ? AppState.collectEvents(ctx, name, result.Mutations, fullSync, out)
                                     : collectEventsToDispatch(*this, ctx, name, result.Mutations, fullSync, out);
    if (!st) eventErr = st.error();
  }
  if (result.Error) {
    // A missing key raises no error event, as the sync can go on once the key arrives. The request
    // runs in its own task with a context that outlives the fetch's cancellation, and with its own
    // copy of the list.
    if (pv::is(result.Error, appstate::ErrKeyNotFound)) {
      goJoined([self = shared_from_this(), keep = ctx.withoutCancel(), list] {
        self->requestMissingAppStateKeys(keep, list);
      });
    } else {
      auto e = std::make_shared<events::AppStateSyncError>();
      e->Name = name;
      e->Error = result.Error;
      e->FullSync = fullSync;
      (void)dispatchEvent(e);
    }
    // A partial failure continues from what was stored, not from the state passed in.
    return {result.Mutations.empty() ? state : result.State,
            pv::errorf("failed to decode app state %s patches: %w", name.str(), result.Error)};
  }
  // The new state is returned even when the event step failed, because the patches are stored by
  // then.
  return {result.State, eventErr};
}

void Client::requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list) {
  std::vector<pv::Bytes> ask;
  {
    // Held exclusively over both the check and the update, so two tasks missing the same key do
    // not both ask for it.
    std::unique_lock lock(AppState.keyRequestsLock);
    const TimePoint now = clock().now();
    for (auto& id : appStateProc().GetMissingKeyIDs(ctx, list)) {
      // A key not seen before gets a default TimePoint, which the next line reads as never asked.
      auto& last = AppState.keyRequests[pv::hexEncode(id)];
      if (last != TimePoint{} && now <= last + kKeyRequestInterval) continue;
      last = now;
      ask.push_back(std::move(id));
    }
  }
  // Sent after the lock is released, so a slow send does not hold up other tasks' checks.
  requestAppStateKeys(ctx, ask);
}

void Client::requestAppStateKeys(const Context& ctx, const std::vector<pv::Bytes>& keyIDs) {
  if (keyIDs.empty()) return;
  std::string ids = "[";
  for (size_t i = 0; i < keyIDs.size(); ++i) ids += (i ? " " : "") + pv::hexEncode(keyIDs[i]);
  Log->Infof("Sending key request for app state keys %+v", ids + "]");
  // Without a sender installed the request becomes a failed status, and so ends as a warning.
  pv::Status st = AppState.sendKeyRequest ? AppState.sendKeyRequest(ctx, keyIDs)
                                          : pv::Status(pv::fail("no key request sender"));
  if (!st) Log->Warnf("Failed to send app state key request: %v", st.error());
}

pv::Status Client::SendAppState(const Context& ctx, appstate::PatchInfo patch) { return sendAppState(ctx, patch, true); }

namespace {

// `sendLocksMu` is held just for the lookup. Waiting happens on the semaphore itself, so a send
// queued for one collection does not block those of others.
std::shared_ptr<WeightedSemaphore> sendLockOf(AppStateSync& sync, const std::string& name) {
  std::lock_guard l(sync.sendLocksMu);
  auto& lock = sync.sendLocks[name];
  if (!lock) lock = std::make_shared<WeightedSemaphore>(1);
  return lock;
}

// The patches of `list` past `version`: a conflict answer lists those past the version its send
// was sealed on, and a fetch since may have stored some of them.
void dropStoredPatches(appstate::PatchList& list, uint64_t version) {
  // With version 7 stored, patches 6, 7 and 8 shrink to 8 alone.
  std::erase_if(list.Patches, [&](const appstate::SyncdPatch& p) { return p.version().version() <= version; });
}

}  // namespace

pv::Status Client::sendAppState(const Context& ctx, appstate::PatchInfo& patch, bool allowRetry) {
  offerKeptAppStateEvents(weak_from_this());  // its conflicts' events come after those kept
  const std::string& name = patch.Type.str();
  auto sendLock = sendLockOf(AppState, name);
  if (auto st = sendLock->acquire(ctx); !st) return pv::fail(st.error());
  // Frees the collection on every way out, the error returns included.
  SemaphoreRelease release(sendLock);

  // Runs at most twice. Each round reads state and key again and encodes anew, since a patch
  // sealed on the old version would be refused again.
  for (;;) {
    // Read without the sync lock, so a fetch may still move the version before the server sees the
    // patch; the conflict branch below deals with that.
    auto stored = Store->AppState->GetAppStateVersion(ctx, name);
    if (!stored) return pv::fail(stored.error());
    const appstate::HashState state = fromStored(*stored);
    auto keyID = Store->AppStateKeys->GetLatestAppStateSyncKeyID(ctx);
    if (!keyID) return pv::fail(pv::errorf("failed to get latest app state key ID: %w", keyID.error()));
    if (keyID->empty()) return pv::fail("no app state keys found, creating app state keys is not yet supported");
    auto encoded = appStateProc().EncodePatch(ctx, *keyID, state, patch);
    if (!encoded) return pv::fail(encoded.error());

    Node collection{
        "collection",
        AttrMap{{"name", name}, {"version", std::to_string(state.Version)}, {"return_snapshot", std::string("false")}},
        NodeList{Node{"patch", std::nullopt, Blob(std::move(*encoded))}}};
    infoQuery q;
    q.Namespace = kAppStateNS;
    q.Type = "set";
    q.To = ServerJID;
    q.Content = NodeList{syncQuery(std::move(collection))};
    auto resp = sendIQ(ctx, std::move(q));
    if (!resp) return pv::fail(resp.error());
    const Node* answer = answerCollection(*resp);
    if (!answer) return pv::fail(makeElementMissingError("collection", "app state send response"));

    // Nothing has stored the sent patch yet: this fetch brings it back from the server, moves the
    // stored version and yields its events. An error from here on therefore means that the server
    // did take the update.
    if (answer->AttrGetter().OptionalString("type") != "error") {
      auto fetched = fetchAppState(ctx, patch.Type, false, false, false);
      pv::Error failed = fetched.error;
      // Dispatched from another task because the send lock is still held: a handler sending to the
      // same collection would otherwise wait for this call, and this call for the handler.
      dispatchLater(shared_from_this(), std::move(fetched));
      if (failed) return pv::fail(pv::errorf("failed to fetch app state after sending update: %w", failed));
      return {};
    }
    auto [errNode, hasErr] = answer->GetOptionalChildByTag({"error"});
    pv::Error failure = hasErr ? pv::errorf("%w (%s): %s", ErrAppStateUpdate, name, errNode->toString())
                               : pv::errorf("%w: %s", ErrAppStateUpdate, answer->toString());
    // Only a first 409 goes on to the retry; another code, or a second conflict, ends the send.
    if (!hasErr || !allowRetry || errNode->AttrGetter().OptionalString("code") != "409") return pv::fail(failure);

    Log->Warnf("Failed to update app state, trying to apply conflicts and retry: %v", failure);
    // A conflict answer carries the patches this client lacks, so no separate fetch is needed
    // before the retry.
    auto list = appstate::ParsePatchList(ctx, *answer, AppState.download);
    if (!list)
      return pv::fail(pv::errorf("%w (also, parsing patches in the response failed: %w)", failure, list.error()));
    AppStateFetch conflicts;
    pv::Error applyErr;
    {
      // Applied to the state stored now, not the one the refused patch was sealed on: a fetch
      // since then (a server notification's) may have stored the first of these patches.
      std::lock_guard lock(AppState.syncLock);
      auto now = Store->AppState->GetAppStateVersion(ctx, name);
      if (!now) {
        applyErr = pv::errorf("failed to get app state %s version: %w", name, now.error());
      } else {
        // Patches the store already has must go first, as the rest are applied on top of the
        // version just read.
        dropStoredPatches(*list, now->version);
        applyErr =
            applyAppStatePatches(ctx, patch.Type, fromStored(*now), *list, false, &conflicts.events, &conflicts.pending)
                .second;
      }
    }
    // Events of conflicting patches that were stored go out even when a later one failed.
    dispatchLater(shared_from_this(), std::move(conflicts));
    if (applyErr)
      return pv::fail(pv::errorf("%w (also, applying patches in the response failed: %w)", failure, applyErr));
    Log->Debugf("Retrying app state send after applying conflicting patches");
    allowRetry = false;
  }
}

}  // namespace tandri
