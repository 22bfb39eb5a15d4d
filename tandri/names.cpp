// Other users' push names and verified business names in the contact store, with an event when
// the name stored under the user's own address changes, and the verified-name certificate check.
//
// Names are stored under the user address without agent and device, and again under the user's
// other address (LID or phone number) when one is given or known; only a change under the user's
// own address produces an event. The names received messages carry are stored one at a time, in
// the order their stanzas committed (queueNameUpdate). Their stanzas are answered by then, so a
// queued name is not sent again: the queue is bounded by making the committing batch wait for
// room, and Shutdown stores what is queued before the owner closes the store (flushNameUpdates,
// bounded by nameFlushWait, after which it warns how many it left).
#include "tandri/client.hpp"
#include "tandri/vname_notice.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/types/events/node_records.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/timer.hpp"

#include <atomic>
#include <optional>
#include <utility>

namespace tandri {

const pv::Error ErrVerifiedNameUnchecked = pv::Error::named("verified name certificate is not signed by a trusted issuer");

namespace {

// Set once by a test before any certificate is read; read-only afterwards.
VerifiedNameTrust& trustTable() {
  static VerifiedNameTrust t;
  return t;
}

// Whether the notice about certificates that no trusted issuer signed is still to be logged.
std::atomic<bool>& uncheckedNoticeDue() {
  static std::atomic<bool> due{true};
  return due;
}

JID userOnly(const JID& j) { return JID{j.User, 0, 0, j.Integrator, j.Server}; }

}  // namespace

const VerifiedNameTrust& verifiedNameTrust() { return trustTable(); }

void setVerifiedNameTrustForTesting(VerifiedNameTrust trust) {
  trustTable() = std::move(trust);
  uncheckedNoticeDue() = true;
}

bool takeUncheckedVerifiedNameNotice() {
  return uncheckedNoticeDue().exchange(false);
}

bool verifiedNameChecks(const VerifiedName& vn, const VerifiedNameTrust& trust) {
  if (!vn.Certificate || !vn.Details || !vn.Details->has_issuer()) return false;
  auto it = trust.find(vn.Details->issuer());
  if (it == trust.end()) return false;
  const std::string& details = vn.Certificate->details();
  const std::string& sig = vn.Certificate->signature();
  if (sig.size() != 64) return false;
  return verifySignature(it->second, pv::ByteView(reinterpret_cast<const uint8_t*>(details.data()), details.size()),
                         pv::ByteView(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
}

pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedNameContent(const Node& node, const VerifiedNameTrust& trust) {
  auto vn = tandri::parseVerifiedName(node);
  if (!vn || !*vn) return vn;
  if (!verifiedNameChecks(**vn, trust)) return pv::fail(ErrVerifiedNameUnchecked);
  return vn;
}

pv::Result<std::shared_ptr<const VerifiedName>> parseVerifiedName(const Node* business, const VerifiedNameTrust& trust) {
  if (!business || business->Tag != "business") return std::shared_ptr<const VerifiedName>();
  auto [vn, found] = business->GetOptionalChildByTag({"verified_name"});
  if (!found) return std::shared_ptr<const VerifiedName>();
  return parseVerifiedNameContent(*vn, trust);
}

namespace {

using Putter = pv::Result<store::NameChange> (store::ContactStore::*)(store::Ctx, const JID&, const std::string&);

// Stores the name under the user and its other address (`alt`: as given, else as the store knows
// it); the previous name when the user's own entry changed. The other address is written also
// when the user's own entry already held the name: it may still hold one the contact dropped (a
// name that reached only one of the two addresses, say before the pair was known). The store
// skips a write that changes nothing, so an unchanged name costs a cached compare per address.
std::optional<std::string> storeName(Client& c, const Context& ctx, Putter put, const char* what, const JID& user,
                                     JID& alt, const std::string& name) {
  auto& contacts = *c.Store->Contacts;
  auto res = (contacts.*put)(ctx, user, name);
  if (!res) {
    c.Log->Errorf("Failed to save %s of %s in device store: %v", what, user, res.error());
    return std::nullopt;
  }
  if (alt.isEmpty()) {
    auto found = c.Store->GetAltJID(ctx, user);
    if (found) alt = *found;
  }
  if (!alt.isEmpty()) {
    if (auto st = (contacts.*put)(ctx, alt, name); !st) {
      c.Log->Errorf("Failed to save %s of %s in device store: %v", what, alt, st.error());
    }
  }
  if (!res->changed) return std::nullopt;
  return res->previous;
}

}  // namespace

void Client::updatePushName(const Context& ctx, const JID& user, const JID& userAlt,
                            const std::shared_ptr<const MessageInfo>& info, const std::string& name) {
  if (!Store || !Store->Contacts) return;
  JID u = userOnly(user), alt = userOnly(userAlt);
  auto previous = storeName(*this, ctx, &store::ContactStore::PutPushName, "push name", u, alt, name);
  if (!previous) return;
  auto evt = std::make_shared<events::PushName>();
  evt->JID = u;
  evt->JIDAlt = alt;
  evt->Message = info;
  evt->OldPushName = *previous;
  evt->NewPushName = name;
  Log->Debugf("Push name of %s changed from %s to %s, dispatching event", u, *previous, name);
  dispatchEvent(evt);
}

void Client::updateBusinessName(const Context& ctx, const JID& user, const JID& userAlt,
                                const std::shared_ptr<const MessageInfo>& info, const std::string& name) {
  if (!Store || !Store->Contacts) return;
  JID u = userOnly(user), alt = userOnly(userAlt);
  auto previous = storeName(*this, ctx, &store::ContactStore::PutBusinessName, "business name", u, alt, name);
  if (!previous) return;
  auto evt = std::make_shared<events::BusinessName>();
  evt->JID = u;
  evt->Message = info;
  evt->OldBusinessName = *previous;
  evt->NewBusinessName = name;
  Log->Debugf("Business name of %s changed from %s to %s, dispatching event", u, *previous, name);
  dispatchEvent(evt);
}

void Client::queueNameUpdate(const Context& ctx, std::function<void()> fn) {
  // Room is waited for on the committing batch's thread, which holds no lock by then: a flood of
  // new contacts slows the receiving down to what the store takes, instead of growing the queue
  // without end. Once the bound has passed, or the client stops, the update is queued anyway, so
  // that the queue exceeds nameQueueMax only by what a stalled store or a stop lets through and
  // no committed stanza's name is dropped.
  std::optional<Timer> bound;
  for (;;) {
    std::optional<Signal> room;
    {
      std::lock_guard l(nameUpdatesMu_);
      const bool full = nameUpdates_.size() >= settings_.nameQueueMax;
      if (!full || ctx.done() || BackgroundEventCtx.done() || (bound && bound->fired())) {
        if (full && bound && bound->fired() && !BackgroundEventCtx.done()) {
          Log->Warnf("Storing received names fell %d behind, queueing past the bound", nameUpdates_.size());
        }
        nameUpdates_.push_back(std::move(fn));
        if (nameUpdatesRunning_) return;
        nameUpdatesRunning_ = true;
        break;
      }
      room = nameUpdatesRoom_;
      ++nameUpdatesWaiting_;
    }
    if (!bound) bound.emplace(clock_, settings_.nameQueueWait);
    Select sel;
    sel.signal(*room);
    sel.signal(bound->signal());
    sel.done(ctx);
    sel.done(BackgroundEventCtx);
    (void)sel.wait();
    std::lock_guard l(nameUpdatesMu_);
    --nameUpdatesWaiting_;
  }
  goJoined([self = shared_from_this()] { self->runNameUpdates(); });
}

void Client::runNameUpdates() {
  for (;;) {
    std::function<void()> fn;
    std::optional<Signal> fired;  // fired once the lock is let go: idle, or room in a full queue
    bool idle = false;
    {
      std::lock_guard l(nameUpdatesMu_);
      if (nameUpdates_.empty()) {
        nameUpdatesRunning_ = false;
        fired = std::exchange(nameUpdatesIdle_, Signal());
        idle = true;
      } else {
        if (nameUpdates_.size() >= settings_.nameQueueMax) fired = std::exchange(nameUpdatesRoom_, Signal());
        fn = std::move(nameUpdates_.front());
        nameUpdates_.pop_front();
      }
    }
    if (fired) fired->fire();
    if (idle) return;
    fn();
  }
}

void Client::flushNameUpdates() {
  Signal idle;
  {
    std::lock_guard l(nameUpdatesMu_);
    if (!nameUpdatesRunning_) return;
    idle = nameUpdatesIdle_;
  }
  Timer bound(clock_, settings_.nameFlushWait);
  Select sel;
  const int stored = sel.signal(idle);
  sel.signal(bound.signal());
  if (sel.wait() == stored) return;
  size_t left;
  {
    std::lock_guard l(nameUpdatesMu_);
    left = nameUpdates_.size();
    nameUpdates_.clear();
  }
  if (left > 0) Log->Warnf("Stopping with %d received names not stored", left);
}

size_t Client::nameUpdatesQueued() {
  std::lock_guard l(nameUpdatesMu_);
  return nameUpdates_.size();
}

size_t Client::nameUpdatesWaitingForRoom() {
  std::lock_guard l(nameUpdatesMu_);
  return nameUpdatesWaiting_;
}

void Client::handleHistoricalPushNames(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& hs) {
  if (!Store || !Store->Contacts) return;
  Log->Infof("Updating contact store with %d push names from history sync", static_cast<int64_t>(hs.pushnames_size()));
  for (const auto& rec : hs.pushnames()) {
    if (rec.pushname() == "-") continue;
    auto jid = ParseJID(rec.id());
    if (!jid) {
      Log->Warnf("Failed to parse user ID '%s' in push name history sync: %v", rec.id(), jid.error());
      continue;
    }
    auto res = Store->Contacts->PutPushName(ctx, *jid, rec.pushname());
    if (!res) {
      Log->Warnf("Failed to store push name of %s from history sync: %v", *jid, res.error());
    } else if (res->changed) {
      Log->Debugf("Got push name %s for %s in history sync", rec.pushname(), *jid);
    }
  }
}

}  // namespace tandri
