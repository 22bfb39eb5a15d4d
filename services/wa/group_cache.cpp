/*
 * Answers group metadata lookups from a map of immutable records and fetches a record when memory
 * may not serve. A lookup reduces the address, decides under the lock, and then returns, waits for
 * a running fetch of the same group, or registers its own and runs it unlocked. A successful fetch
 * goes through remember, which replaces the entry and passes address pairs to the learn callback.
 * Group change events patch a copy of the record, which is then swapped in, so pointers already
 * handed out stay valid.
 */
#include "services/wa/group_cache.hpp"

#include "services/wa/api.hpp"
#include "tandri/util/select.hpp"

namespace pv::wa {

using tandri::JID;

namespace {

// Addresses of one user that differ only in the two zeroed parts become equal, so they share a map
// key and compare as the same member.
JID reduced(const JID& j) { return JID{j.User, 0, 0, j.Integrator, j.Server}; }

}  // namespace

// With the default settings, a failure cached 59 minutes ago is recent and is served. At 61
// minutes a manual lookup fetches, while an automatic one still gets memory if another automatic
// fetch began 1 second ago.
bool groupCache::fromMemory(const groupEntry* e, tandri::TimePoint now, bool autoFetch) const {
  bool fresh = e && e->info && !e->stale;
  bool recent = e && now - e->fetchedAt < settings_.every;
  // The flag stands for "no automatic fetch yet"; without it the zero lastAuto_ could pass for a
  // real start under a clock that begins near zero.
  bool gapOK = !autoFetch || !autoStarted_ || now - lastAuto_ >= settings_.gap;
  return fresh || recent || !gapOK || !fetch_;
}

// Makes the same decision as get without acting on it. The lock is released on return, so the
// answer can be outdated by the time get runs.
bool groupCache::wouldWait(const JID& groupAddr, bool autoFetch) {
  const JID group = reduced(groupAddr);
  std::lock_guard l(mu_);
  auto it = groups_.find(group);
  return !fromMemory(it == groups_.end() ? nullptr : &it->second, clock_.now(), autoFetch);
}

groupCache::groupCache(tandri::Clock& clock, Fetch fetch, Learn learn, GroupCacheSettings settings)
    : clock_(clock), fetch_(std::move(fetch)), learn_(std::move(learn)), settings_(settings) {}

pv::Result<GroupRef> groupCache::get(const tandri::Context& ctx, const JID& groupAddr, bool allowFetch, bool autoFetch) {
  const JID group = reduced(groupAddr);
  for (;;) {
    std::unique_lock l(mu_);
    auto it = groups_.find(group);
    const groupEntry* e = it == groups_.end() ? nullptr : &it->second;
    tandri::TimePoint now = clock_.now();
    // Comes before the in-flight check, so a caller that may not fetch never waits for someone
    // else's fetch.
    if (!allowFetch || fromMemory(e, now, autoFetch)) {
      if (!e) return GroupRef();
      if (e->info) return e->info;
      return pv::fail(e->err);
    }
    if (auto f = inflight_.find(group); f != inflight_.end()) {
      // Copied before unlocking, because the fetching caller erases the map entry that f points
      // to.
      tandri::Signal done = f->second;
      l.unlock();
      tandri::Select sel;
      int fired = sel.signal(done);
      sel.done(ctx);
      if (sel.wait() != fired) return pv::fail(ctx.err());
      // Looks again instead of taking over the other's result: after a transient failure nothing
      // was stored, and this caller may become the one that fetches.
      continue;
    }
    tandri::Signal done;
    // Registered under the same lock hold as the check above; a gap between them would let two
    // callers fetch one group.
    inflight_.emplace(group, done);
    if (autoFetch) {
      lastAuto_ = now;
      autoStarted_ = true;
    }
    l.unlock();

    auto res = fetch_(ctx, group);
    GroupRef info = res ? *res : GroupRef();
    if (info) {
      auto copy = std::make_shared<tandri::GroupInfo>(*info);
      // The record is stored under its own JID, so it must carry the address that was asked for,
      // or later lookups would miss it.
      copy->JID = group;
      info = std::move(copy);
      // Locks mu_ itself, so it must run before the lock is retaken. Waiters are woken only later
      // and then find the entry.
      remember(ctx, info);
    }
    l.lock();
    if (!info) {
      pv::Error err = res ? pv::Error::make("group metadata fetch returned nothing") : res.error();
      // Not about the group: the service could not ask, or the caller stopped waiting.
      bool transient = asAPIError(err) != nullptr || ctx.done();
      if (!transient) {
        // Searched again, since the map may have changed while the lock was released and e may
        // dangle.
        auto cur = groups_.find(group);
        if (cur != groups_.end() && cur->second.info) {
          // The stale mark stays: the old record is served as recent, and a fetch is due once
          // `every` has passed.
          cur->second.fetchedAt = clock_.now();
        } else {
          groups_[group] = groupEntry{nullptr, err, clock_.now(), false};
        }
      }
      // Erased before the signal fires; a woken waiter that still found the entry would wait on a
      // signal already fired and loop.
      inflight_.erase(group);
      l.unlock();
      done.fire();
      return pv::fail(err);
    }
    inflight_.erase(group);
    l.unlock();
    done.fire();
    return info;
  }
}

void groupCache::remember(const tandri::Context& ctx, GroupRef info) {
  if (!info) return;
  {
    std::lock_guard l(mu_);
    groups_[reduced(info->JID)] = groupEntry{info, {}, clock_.now(), false};
  }
  if (!learn_) return;
  std::vector<tandri::store::LIDMapping> pairs;
  for (const auto& p : info->Participants) {
    if (!p.LID.isEmpty() && !p.PhoneNumber.isEmpty()) pairs.push_back({reduced(p.LID), reduced(p.PhoneNumber)});
  }
  if (!pairs.empty()) learn_(ctx, pairs);
}

void groupCache::markStale(const JID& group) {
  std::lock_guard l(mu_);
  if (auto it = groups_.find(reduced(group)); it != groups_.end()) it->second.stale = true;
}

// A member may be known by several addresses, and a match on one is enough. Empty ones are
// skipped, or an empty addr would match a member that lacks one.
bool groupCache::sameMember(const tandri::GroupParticipant& p, const JID& addr) {
  JID a = reduced(addr);
  for (const JID* j : {&p.JID, &p.LID, &p.PhoneNumber}) {
    if (!j->isEmpty() && reduced(*j) == a) return true;
  }
  return false;
}

void groupCache::apply(const tandri::events::GroupInfo& change, const selfIDs& self) {
  std::lock_guard l(mu_);
  const JID group = reduced(change.JID);
  for (const JID& j : change.Join) {
    if (self.is(j)) {
      // Drops a remembered failure too, which would otherwise hold back the next fetch for up to
      // `every`.
      groups_.erase(group);
      return;
    }
  }
  auto it = groups_.find(group);
  if (it == groups_.end() || !it->second.info) return;
  if (!change.Announce && change.Promote.empty() && change.Demote.empty() && change.Leave.empty() && change.Join.empty()) {
    return;
  }
  auto next = std::make_shared<tandri::GroupInfo>(*it->second.info);
  if (change.Announce) {
    next->IsAnnounce = change.Announce->IsAnnounce;
    next->AnnounceVersionID = change.Announce->AnnounceVersionID;
  }
  auto matchesAny = [](const tandri::GroupParticipant& p, const std::vector<JID>& list) {
    for (const JID& j : list) {
      if (sameMember(p, j)) return true;
    }
    return false;
  };
  std::vector<tandri::GroupParticipant> members;
  for (tandri::GroupParticipant p : it->second.info->Participants) {
    // Leave wins over the other two lists, and Demote runs after Promote, so an address in both
    // ends up without admin rights.
    if (matchesAny(p, change.Leave)) continue;
    if (matchesAny(p, change.Promote)) p.IsAdmin = true;
    if (matchesAny(p, change.Demote)) p.IsAdmin = p.IsSuperAdmin = false;
    members.push_back(std::move(p));
  }
  for (const JID& j : change.Join) {
    bool present = false;
    // Checks against the growing list, so an address listed twice in Join is added once.
    for (const auto& p : members) present = present || sameMember(p, j);
    if (!present) {
      tandri::GroupParticipant p;
      p.JID = reduced(j);
      members.push_back(std::move(p));
    }
  }
  next->Participants = std::move(members);
  // fetchedAt and stale are left alone: a patch does not count as a fetch.
  it->second.info = std::move(next);
}

}  // namespace pv::wa
