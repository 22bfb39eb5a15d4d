// Other users' push names and verified business names in the contact store, with an event when
// the name stored under the user's own address changes, and the verified-name certificate check.
//
// Names are stored under the user address without agent and device, and again under the user's
// other address (LID or phone number) when one is given or known; only a change under the user's
// own address produces an event. The names received messages carry are stored one at a time, in
// the order their stanzas committed (queueNameUpdate).
#include "tandri/client.hpp"
#include "tandri/vname_notice.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/types/events/node_records.hpp"

#include <atomic>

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
// it); the previous name when the user's own entry changed.
std::optional<std::string> storeName(Client& c, const Context& ctx, Putter put, const char* what, const JID& user,
                                     JID& alt, const std::string& name) {
  auto& contacts = *c.Store->Contacts;
  auto res = (contacts.*put)(ctx, user, name);
  if (!res) {
    c.Log->Errorf("Failed to save %s of %s in device store: %v", what, user, res.error());
    return std::nullopt;
  }
  if (!res->changed) return std::nullopt;
  if (alt.isEmpty()) {
    auto found = c.Store->GetAltJID(ctx, user);
    if (found) alt = *found;
  }
  if (!alt.isEmpty()) {
    if (auto st = (contacts.*put)(ctx, alt, name); !st) {
      c.Log->Errorf("Failed to save %s of %s in device store: %v", what, alt, st.error());
    }
  }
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

void Client::queueNameUpdate(std::function<void()> fn) {
  {
    std::lock_guard l(nameUpdatesMu_);
    nameUpdates_.push_back(std::move(fn));
    if (nameUpdatesRunning_) return;
    nameUpdatesRunning_ = true;
  }
  goJoined([self = shared_from_this()] { self->runNameUpdates(); });
}

void Client::runNameUpdates() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(nameUpdatesMu_);
      if (nameUpdates_.empty()) {
        nameUpdatesRunning_ = false;
        return;
      }
      fn = std::move(nameUpdates_.front());
      nameUpdates_.pop_front();
    }
    fn();
  }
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
