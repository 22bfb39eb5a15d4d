#include "tandri/store/device.hpp"

#include "tandri/store/noop_store.hpp"

namespace tandri::store {

const pv::Error ErrDeviceDeleted = pv::Error::named("invalid use of deleted device");
const pv::Error ErrNoRows = pv::Error::named("sql: no rows in result set");

TimePoint MutedForever() {
  using namespace std::chrono;
  // 9999-12-31 23:59:59.999999999 UTC
  static const TimePoint t = TimePoint(duration_cast<TimePoint::duration>(
      sys_days(year(9999) / December / 31).time_since_epoch() + hours(23) + minutes(59) + seconds(59) +
      nanoseconds(999999999)));
  return t;
}

pv::Status Device::Save(Ctx ctx) {
  if (Deleted) return pv::fail(ErrDeviceDeleted);
  if (!Container) return pv::fail("device has no container");
  return Container->PutDevice(ctx, *this);
}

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
  if (auto st = Container->DeleteDevice(ctx, *this); !st) return st;
  ID.reset();
  LID = JID{};
  Deleted = true;
  SetAllStores(std::make_shared<NoopStore>(ErrDeviceDeleted));
  return {};
}

pv::Result<JID> Device::GetAltJID(Ctx ctx, const JID& jid) const {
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
    if (Log) Log->errorf("GetClientPayload called with empty JID");
    return pv::fail("GetClientPayload called with empty JID");
  }
  return loginPayload(ID->userInt(), ID->Device);
}

}  // namespace tandri::store
