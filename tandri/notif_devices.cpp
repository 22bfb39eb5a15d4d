// Device and identity notifications: the server's pre-key count ("encrypt" from the server), a
// contact's identity change ("encrypt" with "identity"), and changes of device lists ("devices",
// "fbid:devices", the "devices" child of "account_sync"), kept consistent with the server by
// recomputing the device-list hash after every change and dropping a cache entry that does not
// match.
//
// An identity change deletes the contact's identities and sessions under its Signal address
// user (for a LID sender "user_1", for a phone number the number) and, when the phone number has
// a known LID, under the LID's too: sessions of migrated contacts live under the LID, and the
// bare user part of a LID matches no stored address.
#include "common/encoding.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/usync.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/task.hpp"

#include <algorithm>
#include <charconv>

namespace tandri {

namespace {
// A reported count of 4 starts an upload, 5 does not.
constexpr int64_t MinPreKeyCount = 5;
}  // namespace

// Returns a copy, so the caller can use the list after the lock is released. The notification
// handlers below hold the same lock for their whole run and use the map directly.
std::optional<deviceCache> Client::cachedUserDevices(const JID& user) {
  std::lock_guard l(sendState.userDevicesCacheLock);
  auto it = sendState.userDevicesCache.find(user);
  if (it == sendState.userDevicesCache.end()) return std::nullopt;
  return it->second;
}

void Client::putCachedUserDevices(const JID& user, deviceCache entry) {
  std::lock_guard l(sendState.userDevicesCacheLock);
  sendState.userDevicesCache[user] = std::move(entry);
}

// The sender decides the meaning: from the server it is a pre-key count, from another address it
// matters only with an "identity" child.
void Client::handleEncryptNotification(const Context& ctx, const NodeRef& node) {
  auto ag = node->AttrGetter();
  JID from = ag.jid("from");
  if (from == ServerJID) {
    auto [count, found] = node->GetOptionalChildByTag({"count"});
    auto cag = count->AttrGetter();
    auto [otks, ok] = cag.GetInt64("value", true);
    if (!found || !ok) {
      Log->Warnf("Didn't get number of OTKs left in encryption notification %s", logText(*node));
      return;
    }
    Log->Infof("Got prekey count from server: %s", logText(*node));
    if (otks < MinPreKeyCount) uploadPreKeys(ctx, false);
    return;
  }
  if (!node->GetOptionalChildByTag({"identity"}).second) {
    Log->Debugf("Got unknown encryption notification from server: %s", logText(*node));
    return;
  }
  Log->Debugf("Got identity change for %s: %s, deleting all identities/sessions for that number", from.toString(),
              logText(*node));
  std::vector<std::string> users{from.SignalAddressUser()};
  // Only a phone number sender needs the lookup. When it fails or finds no LID, the deletion still
  // goes ahead for the sender's own address user.
  if (from.Server == DefaultUserServer && Store->LIDs) {
    if (auto lid = Store->LIDs->GetLIDForPN(ctx, from.ToNonAD()); lid && !lid->isEmpty()) {
      users.push_back(lid->SignalAddressUser());
    }
  }
  for (const auto& user : users) {
    // A failed deletion is logged and the loop goes on, so an error in one store does not keep the
    // other store, or the other address, from being cleared.
    if (auto st = Store->Identities->DeleteAllIdentities(ctx, user); !st) {
      Log->Warnf("Failed to delete all identities of %s from store after identity change: %v", user, st.error());
    }
    if (auto st = Store->Sessions->DeleteAllSessions(ctx, user); !st) {
      Log->Warnf("Failed to delete all sessions of %s from store after identity change: %v", user, st.error());
    }
  }
  TimePoint ts = ag.OptionalUnixTime("t");
  if (Seams.renewPrivacyTokenAfterIdentityChange) {
    // The renewal holds the client plainly; the task keeps it alive.
    goJoined([self = shared_from_this(), renew = Seams.renewPrivacyTokenAfterIdentityChange, ctx, from] { renew(ctx, from); });
  }
  // Dispatched after the deletions have been tried, so a handler does not run ahead of them.
  auto evt = std::make_shared<events::IdentityChange>();
  evt->JID = from;
  evt->Timestamp = ts;
  evt->Implicit = false;
  (void)dispatchEvent(evt);
}

// Applies the listed changes to the cached device list and keeps the outcome only if its hash
// equals the one the server sent. The cache lock is held from the lookup to the last write, so no
// other change to the cache can slip in between.
void Client::handleDeviceNotification(const Context& ctx, const Node& node) {
  std::lock_guard l(sendState.userDevicesCacheLock);
  auto ag = node.AttrGetter();
  JID from = ag.jid("from");
  std::optional<JID> lid = ag.OptionalJID("lid");
  // Done before the cache lookup, so the address pair is recorded even when no device list is
  // cached and the rest is skipped.
  if (lid) StoreLIDPNMapping(ctx, *lid, from);
  auto cached = sendState.userDevicesCache.find(from);
  if (cached == sendState.userDevicesCache.end()) {
    Log->Debugf("No device list cached for %s, ignoring device list notification", from.toString());
    return;
  }
  // Changes are made on copies that carry over from one child to the next, so a second "add"
  // builds on the first. The copy is also needed because the erases below invalidate the iterator.
  deviceCache copy = cached->second;
  const std::string prevHash = participantListHashV2(copy.devices);
  deviceCache lidCopy;
  std::string prevLIDHash;
  if (lid) {
    // With no cached LID list the copy starts empty, so the LID hash matches only if the changes
    // in this notification make up the entire list.
    if (auto it = sendState.userDevicesCache.find(*lid); it != sendState.userDevicesCache.end()) lidCopy = it->second;
    prevLIDHash = participantListHashV2(lidCopy.devices);
  }
  // Removes all entries equal to the address, not just the first.
  auto removeAll = [](std::vector<JID>& list, const JID& j) { std::erase(list, j); };
  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    std::string deviceHash = cag.OptionalString("device_hash");
    std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    auto [dev, hasDevice] = child.GetOptionalChildByTag({"device"});
    auto dag = hasDevice ? dev->AttrGetter() : AttrUtility(nullptr);
    JID jid = dag.OptionalJIDOrEmpty("jid");
    std::optional<JID> devLID = dag.OptionalJID("lid");
    if (child.Tag == "add") {
      copy.devices.push_back(jid);
      if (devLID) lidCopy.devices.push_back(*devLID);
    } else if (child.Tag == "remove") {
      removeAll(copy.devices, jid);
      if (devLID) removeAll(lidCopy.devices, *devLID);
    } else if (child.Tag == "update") {
      Log->Debugf("%s's device list updated, dropping cached devices", from.toString());
      sendState.userDevicesCache.erase(from);
      continue;
    } else {
      Log->Debugf("Unknown device list change tag %s", child.Tag);
      continue;
    }
    // With A and B cached and an "add" of C, the hash is taken over A, B and C. If it equals the
    // server's, that list replaces the entry; otherwise the entry is erased, so that a list known
    // to differ from the server's is not used. The previous hash serves only the log.
    auto check = [&](const JID& owner, const deviceCache& list, const std::string& prev, const std::string& want) {
      std::string got = participantListHashV2(list.devices);
      if (got == want) {
        Log->Debugf("%s's device list hash changed from %s to %s (%s). New hash matches", owner.toString(), prev, want,
                    child.Tag);
        sendState.userDevicesCache[owner] = list;
      } else {
        Log->Warnf("%s's device list hash changed from %s to %s (%s). New hash doesn't match (%s)", owner.toString(), prev,
                   want, child.Tag, got);
        sendState.userDevicesCache.erase(owner);
      }
    };
    check(from, copy, prevHash, deviceHash);
    // Without a LID for the device or a LID hash to compare with, the cached LID entry stays as it
    // is.
    if (lid && devLID && !deviceLIDHash.empty()) check(*lid, lidCopy, prevLIDHash, deviceLIDHash);
  }
}

// Replaces the sender's entry with the list received instead of applying changes to it. The
// server's hash is stored without being compared, and a notification with no "devices" child
// leaves an empty list in the cache.
void Client::handleFBDeviceNotification(const Context&, const Node& node) {
  std::lock_guard l(sendState.userDevicesCacheLock);
  JID from = node.AttrGetter().jid("from");
  auto [list, found] = node.GetOptionalChildByTag({"devices"});
  deviceCache entry;
  if (found) entry.dhash = list->AttrGetter().OptionalString("dhash");
  for (const Node* dev : found ? list->GetChildrenByTag("device") : std::vector<const Node*>{}) {
    auto [id, ok] = dev->AttrGetter().GetInt64("id", true);
    // Ids must fit the 16-bit device field: 65535 is accepted, while 65536 would become 0 in the
    // cast below and name a different device.
    if (!ok || id < 0 || id > UINT16_MAX) continue;
    JID d = from;
    d.Device = static_cast<uint16_t>(id);
    entry.devices.push_back(d);
  }
  sendState.userDevicesCache[from] = std::move(entry);
}

void Client::handleOwnDevicesNotification(const Context&, const Node& devices, const JID& fromJID) {
  std::lock_guard l(sendState.userDevicesCacheLock);
  JID ownPN = store::GetJID(Store.get()).ToNonAD();
  JID ownLID = store::GetLID(Store.get()).ToNonAD();
  // Tested before the comparisons below, since an empty sender would otherwise equal an empty own
  // address.
  if (ownPN.isEmpty()) {
    Log->Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  JID sender = fromJID.ToNonAD();
  JID other;
  if (sender == ownPN) {
    other = ownLID;
  } else if (sender == ownLID) {
    other = ownPN;
  } else {
    Log->Warnf("Unexpected own device notification sender %s", sender.toString());
    return;
  }
  std::string prevHash;
  if (auto it = sendState.userDevicesCache.find(sender); it != sendState.userDevicesCache.end()) prevHash = participantListHashV2(it->second.devices);
  auto ag = devices.AttrGetter();
  std::string dhash = ag.string("dhash");
  deviceCache mine, theirs;
  for (const Node* dev : devices.GetChildrenByTag("device")) {
    JID jid = dev->AttrGetter().OptionalJIDOrEmpty("jid");
    if (jid.isEmpty()) continue;
    mine.devices.push_back(jid);
    // The notification lists devices under one of the account's two addresses. The list for the
    // other is derived by keeping the device number: device 3 of the phone number becomes device 3
    // of the LID.
    JID alt = other;
    alt.Device = jid.Device;
    theirs.devices.push_back(alt);
  }
  std::string newHash = participantListHashV2(mine.devices);
  // Only the received list can be checked against the server's hash. The derived list gets a hash
  // computed here.
  if (newHash == dhash) {
    Log->Debugf("Received own device list change notification %s -> %s from %s", prevHash, newHash, sender.toString());
    mine.dhash = dhash;
    theirs.dhash = participantListHashV2(theirs.devices);
    sendState.userDevicesCache[sender] = std::move(mine);
    // The own LID may be unknown; nothing is then stored under an empty address.
    if (!other.isEmpty()) sendState.userDevicesCache[other] = std::move(theirs);
  } else {
    Log->Debugf("Received own device list change notification %s -> %s from %s, but expected hash was %s", prevHash,
                newHash, sender.toString(), dhash);
    // Both entries go, because each describes the same set of devices and neither can be relied on
    // after a mismatch.
    sendState.userDevicesCache.erase(ownPN);
    sendState.userDevicesCache.erase(ownLID);
  }
}

}  // namespace tandri
