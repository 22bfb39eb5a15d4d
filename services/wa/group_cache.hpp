// groupCache: the service's memory of group metadata, shared by the lookups and by the
// conversion of incoming group messages. Nothing is stored on disk.
//
// Contract of `get` (the address is reduced to user, integrator and server):
//   - a fresh entry (fetched, not marked stale) is served for the process's life;
//   - otherwise a fetch is made only when the caller allows it, when this group's last attempt is
//     at least `every` (an hour) old, and, for an automatic fetch (made while handling events),
//     when the last automatic fetch of any group started at least `gap` (2 s) ago; else the
//     answer comes from memory: the old record (also a stale one), the cached failure of an entry
//     without a record, or none;
//   - one fetch per group at a time: others wait for it without the lock, each until its own
//     context ends, and then look again;
//   - a failure is remembered for an hour in an entry without a record, except failures that say
//     the service could not ask at all (an apiError: not paired, not connected) and failures of a
//     fetch whose caller's context ended (its deadline or cancellation says nothing about the
//     group); both leave the next call free to fetch at once. With an older record the failure
//     only renews the attempt time and the old record is served for another hour.
// Records stored in an entry are never changed: `apply` builds a new one, so callers keep what
// `get` returned without a lock. `mu` is a leaf lock: fetch and learn run without it.
#pragma once

#include "services/wa/directory.hpp"
#include "tandri/store/stores.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/types/group.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/context.hpp"
#include "tandri/util/signal.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace pv::wa {

using GroupRef = std::shared_ptr<const tandri::GroupInfo>;

struct GroupCacheSettings {
  tandri::Duration every = std::chrono::hours(1);  // groupFetchEvery
  tandri::Duration gap = std::chrono::seconds(2);  // groupFetchGap
};

// The received-content handling (receiver.hpp) reads and patches it through GroupLookup.
class groupCache final : public GroupLookup {
 public:
  using Fetch = std::function<pv::Result<GroupRef>(const tandri::Context&, const tandri::JID&)>;
  using Learn = std::function<void(const tandri::Context&, const std::vector<tandri::store::LIDMapping>&)>;

  groupCache(tandri::Clock& clock, Fetch fetch, Learn learn, GroupCacheSettings settings = {});

  // None with no error: nothing known (and no fetch made).
  pv::Result<GroupRef> get(const tandri::Context& ctx, const tandri::JID& group, bool allowFetch, bool autoFetch) override;
  bool wouldWait(const tandri::JID& group, bool autoFetch) override;
  void remember(const tandri::Context& ctx, GroupRef info) override;
  void markStale(const tandri::JID& group) override;
  void apply(const tandri::events::GroupInfo& change, const selfIDs& self) override;

  static bool sameMember(const tandri::GroupParticipant& p, const tandri::JID& addr);

 private:
  struct groupEntry {
    GroupRef info;
    pv::Error err;
    tandri::TimePoint fetchedAt{};
    bool stale = false;
  };

  // Whether a lookup that may fetch is answered from memory (mu_ held).
  bool fromMemory(const groupEntry* e, tandri::TimePoint now, bool autoFetch) const;

  tandri::Clock& clock_;
  Fetch fetch_;
  Learn learn_;
  GroupCacheSettings settings_;

  std::mutex mu_;
  std::unordered_map<tandri::JID, groupEntry, tandri::JIDHash> groups_;
  std::unordered_map<tandri::JID, tandri::Signal, tandri::JIDHash> inflight_;
  tandri::TimePoint lastAuto_{};
  bool autoStarted_ = false;
};

}  // namespace pv::wa
