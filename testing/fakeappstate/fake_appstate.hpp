// App-state collections on the loopback chat server, from the server's side of the protocol.
//
// Queries "iq" xmlns="w:sync:app:state" type="set" with <sync><collection name=…/></sync>:
//   fetch (no "patch" child): <sync><collection name=… has_more_patches=false><patches>
//     <patch>SyncdPatch</patch>… every stored patch above "version" (all of them when
//     return_snapshot="true")</patches></collection></sync>. A rate limit set by rateLimitNext
//     answers the next fetch with <iq type=error><error code=429 text=rate-overlimit backoff=N/>.
//   send (<patch> child): when the sender's "version" equals the collection's version, the patch
//     is stored as the next version (its "version" field set) and the answer is the bare
//     collection; otherwise, or while conflictAlways is on, <collection name=… type=error>
//     <error code=409 text=conflict/><patches>the stored patches above the sender's
//     version</patches></collection>.
//   A fetch with return_snapshot="true" of a collection given a snapshot by setSnapshot answers
//     <snapshot>ExternalBlobReference</snapshot> (the snapshot itself lies on a media host) and
//     the stored patches above the snapshot's version.
// The server never checks MACs: it stores and serves bytes, as the real one does.
#pragma once

#include "testing/fakewa/fake_wa.hpp"

#include "common/bytes.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tandri::testing {

class FakeAppState {
 public:
  // Installs the handler; `server` must outlive nothing: the handler shares this object's state.
  explicit FakeAppState(FakeWA& server);

  // A patch as another device would have sent it (encoded SyncdPatch without version): stored as
  // the collection's next version.
  void addPatch(const std::string& name, const pv::Bytes& patch);
  void rateLimitNext(int backoffSeconds);
  // The snapshot of `name` at `version` (the patches up to it must be stored too, so versions
  // stay aligned): an encoded ExternalBlobReference.
  void setSnapshot(const std::string& name, const pv::Bytes& reference, uint64_t version);
  void setConflictAlways(bool on);
  // Every later answer's "collection" attributes (fetch and conflict) pass through `edit`, as a
  // faulty server would send them; null: as built.
  void editAnswerAttributes(std::function<void(AttrMap&)> edit);

  uint64_t version(const std::string& name);
  // Stored patches, encoded, with their version set.
  std::vector<pv::Bytes> patches(const std::string& name);
  int fetches();
  int sends();

 private:
  struct State {
    std::mutex m;
    std::map<std::string, std::vector<pv::Bytes>> patches;
    std::map<std::string, std::pair<pv::Bytes, uint64_t>> snapshots;  // reference, version
    int rateLimit = -1;
    bool conflictAlways = false;
    std::function<void(AttrMap&)> editAttrs;
    int fetches = 0, sends = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tandri::testing
