/*
 * Passes a device's saves and deletion to its container and chooses the payload it connects with.
 * Save and Delete both check Deleted before Container, so a deleted device gets its own answer
 * even without a container. Whether ID holds a value decides between registration and login.
 */
#include "tandri/store/device.hpp"

#include "tandri/store/noop_store.hpp"

namespace tandri::store {

const pv::Error ErrDeviceDeleted = pv::Error::named("invalid use of deleted device");
const pv::Error ErrNoRows = pv::Error::named("sql: no rows in result set");

// 9999-12-31 23:59:59.999999999 UTC lies beyond what a nanosecond TimePoint holds (it ends in 2262),
// so the latest representable instant stands for it; it is stored as -1 and never converted.
TimePoint MutedForever() { return TimePoint::max(); }

pv::Status Device::Save(Ctx ctx) {
  if (Deleted) return pv::fail(ErrDeviceDeleted);
  if (!Container) return pv::fail("device has no container");
  return Container->PutDevice(ctx, *this);
}

// One object serves all twelve interfaces and is co-owned by each handle; LIDs, Container and the
// two pending handles keep their values.
void Device::SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& s) {
  Identities = s;
  Sessions = s;
  PreKeys = s;
  SenderKeys = s;
  AppStateKeys = s;
  AppState = s;
  Contacts = s;
  ChatSettings = s;
  MsgSecrets = s;
  PrivacyTokens = s;
  NCTSalt = s;
  EventBuffer = s;
}

pv::Status Device::Delete(Ctx ctx) {
  if (Deleted) return {};
  if (!Container) return pv::fail("device has no container");
  // Runs while ID and LID are still set, and returns before any field changes if it fails, so
  // Delete can be called again.
  if (auto st = Container->DeleteDevice(ctx, *this); !st) return st;
  ID.reset();
  LID = JID{};
  Deleted = true;
  SetAllStores(std::make_shared<NoopStore>(ErrDeviceDeleted));
  return {};
}

pv::Result<JID> Device::GetAltJID(Ctx ctx, const JID& jid) const {
  // Without a LID store the result is a successful empty JID, so callers must check for emptiness
  // as well as failure.
  if (!LIDs) return JID{};
  if (jid.Server == DefaultUserServer) return LIDs->GetLIDForPN(ctx, jid);
  if (jid.Server == HiddenUserServer) return LIDs->GetPNForLID(ctx, jid);
  return JID{};
}

pv::Result<ClientPayload> Device::GetClientPayload() const {
  if (!ID) {
    return registrationPayload({RegistrationID, pv::ByteView(IdentityKey.Pub), SignedPreKey.KeyID,
                                pv::ByteView(SignedPreKey.Pub),
                                SignedPreKey.Signature ? pv::ByteView(*SignedPreKey.Signature) : pv::ByteView{}});
  }
  if (ID->isEmpty()) {
    if (Log) Log->Errorf("GetClientPayload called with empty JID");
    return pv::fail("GetClientPayload called with empty JID");
  }
  return loginPayload(ID->UserInt(), ID->Device);
}

}  // namespace tandri::store
