// Pairing by QR code: the server's pairing queries ("pair-device", "pair-success"), the pairing
// task that checks, countersigns and stores the device identity, and the ADV secret rotation.
//
// Order of the pairing task (a failure stops it; the server gets the error answer first):
//   device address (a phone-number user) → container decode → HMAC (401 "hmac-mismatch") →
//   identity decode → details decode → account signature (401 "signature-mismatch") → device
//   signature → PrePairCallback → Account copy → self-signed identity (no account key) → save
//   device → LID/PN pair → main identity under the LID with device 0 → expectDisconnect, paired
//   → confirmation.
// Nothing is stored before the save; a failure after it deletes the device again, so a failed
// pairing never leaves a half-linked device behind.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/proto/waCompanionReg/WACompanionReg.pb.h"
#include "tandri/store/payload.hpp"
#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/unix_time.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {

// Joins the parts in order with no separator or length between them, so signer and verifier must
// agree on the exact order.
pv::Bytes concat(std::initializer_list<pv::ByteView> parts) {
  pv::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The running time depends on the length and not on where the first difference lies, so it does
// not tell a sender how many leading bytes of a MAC were right.
bool constantTimeEqual(pv::ByteView a, pv::ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // OR never clears a bit: 0x5a against 0x5b leaves 0x01 in diff, and no later equal byte can
  // bring it back to zero.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// Gives a view and not a copy, so the string must outlive its use.
pv::ByteView bytesOf(const std::string& s) { return pv::view(s); }

// "%s: %v", unwrapping to the cause.
pv::Error pairError(std::string_view message, const pv::Error& cause) {
  return pv::Error::wrap(pv::format("%s: %v", message, cause), {cause});
}

// parse() reports only yes or no, so these fixed errors serve as the cause in the messages built
// by pairError.
const pv::Error ErrProtoParse = pv::Error::named("proto: cannot parse invalid wire-format data");
const pv::Error ErrProtoMarshal = pv::Error::named("proto: cannot marshal message");

template <class M>
bool parse(M& m, pv::ByteView b) {
  return static_cast<bool>(proto::decode(b, m));
}

}  // namespace

// The scanning phone gets five fields in fixed order: ref, noise key, identity key, ADV secret,
// client type. Base64 has no comma, so the separators stay clear. The fields follow the "#", a
// part of a link that browsers do not send to the host. The result contains the ADV secret and
// must not be logged.
std::string makeQRData(pv::ByteView ref, const Key32& noisePub, const Key32& identityPub, pv::ByteView advSecret,
                       std::string_view clientType) {
  std::string out = "https://";
  out += QRLinkHost;
  out += "/settings/linked_devices#";
  out += pv::text(ref);
  out += ",";
  out += pv::base64Encode(noisePub);
  out += ",";
  out += pv::base64Encode(identityPub);
  out += ",";
  out += pv::base64Encode(advSecret);
  out += ",";
  out += clientType;
  return out;
}

// Only hosted accounts put a prefix before the details; for the others the MAC covers the details
// alone. A wrong hosted flag therefore gives a different MAC and the check fails.
pv::Bytes identityHMAC(pv::ByteView advSecret, pv::ByteView details, bool hosted) {
  pv::Bytes msg = hosted ? concat({AdvHostedAccountSignaturePrefix, details}) : concat({details});
  auto mac = hmacSha256(advSecret, msg);
  return pv::Bytes(mac.begin(), mac.end());
}

// Computes the MAC afresh and compares. A missing or shortened one differs in length from the 32
// bytes of HMAC-SHA256 and is refused.
bool checkIdentityHMAC(pv::ByteView advSecret, pv::ByteView details, pv::ByteView mac, bool hosted) {
  return constantTimeEqual(identityHMAC(advSecret, details, hosted), mac);
}

// Including this device's public key binds the account's signature to this device: the same
// details signed for another key do not verify here.
pv::Bytes accountSignatureMessage(pv::ByteView details, const Key32& deviceIdentityPub, bool hosted) {
  return concat({hosted ? pv::ByteView(AdvHostedAccountSignaturePrefix) : pv::ByteView(AdvAccountSignaturePrefix), details,
                 deviceIdentityPub});
}

// Unlike the account's message this one also ends with the account key, and its prefix does not
// depend on hosting.
pv::Bytes deviceSignatureMessage(pv::ByteView details, const Key32& deviceIdentityPub, pv::ByteView accountKey) {
  return concat({AdvDeviceSignaturePrefix, details, deviceIdentityPub, accountKey});
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& id, const KeyPair& identity, bool hosted) {
  // The key size must be checked before the copy below, which would otherwise write past the
  // 32-byte array. Absent fields are empty strings and fail here too.
  if (id.accountsignaturekey().size() != 32 || id.accountsignature().size() != 64) return false;
  Key32 accountKey;
  std::copy(id.accountsignaturekey().begin(), id.accountsignaturekey().end(), accountKey.begin());
  return verifySignature(accountKey, accountSignatureMessage(bytesOf(id.details()), identity.Pub, hosted),
                         bytesOf(id.accountsignature()));
}

// Reads the account key out of id, so it has to run before handlePair clears that field.
Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& id, const KeyPair& identity) {
  return signMessage(identity.Priv,
                     deviceSignatureMessage(bytesOf(id.details()), identity.Pub, bytesOf(id.accountsignaturekey())));
}

// A companion's own address: a phone-number user with a user part.
namespace {
bool isPairableDeviceAddress(const JID& jid) { return jid.Server == DefaultUserServer && !jid.User.empty(); }
}  // namespace

// Fills from even when the answer is false, so that a caller can name the rejected sender in its
// log.
bool isFromServer(const Node& node, JID& from) {
  from = node.AttrGetter().OptionalJIDOrEmpty("from");
  return from == ServerJID;
}

PairClientType Client::getQRClientType() const {
  if (!QRClientType.empty()) return QRClientType;
  return store::qrClientTypeFromDefaults();
}

// Returns a copy made under the lock, so a caller can go on using it while a rotation replaces the
// stored secret.
pv::SecureBytes Client::advSecret() const {
  std::lock_guard l(pairMu_);
  return pv::SecureBytes(Store->AdvSecretKey.view());
}

void Client::replaceAdvSecret(pv::SecureBytes next) {
  std::lock_guard l(pairMu_);
  Store->AdvSecretKey = std::move(next);
}

void Client::handleIQ(const Context& ctx, const NodeRef& node) {
  const NodeList& kids = node->GetChildren();
  JID from;
  // Queries with no child, with several, or from another sender are left alone here: no answer and
  // no log.
  if (kids.size() != 1 || !isFromServer(*node, from)) return;
  if (kids.front().Tag == "pair-device") {
    handlePairDevice(ctx, *node);
  } else if (kids.front().Tag == "pair-success") {
    handlePairSuccess(ctx, *node);
  }
}

void Client::handlePairDevice(const Context& ctx, const Node& node) {
  // handleIQ passes only the server's query with its one child; the query is read without relying
  // on that, and one that names no sender to acknowledge is dropped.
  const NodeList& kids = node.GetChildren();
  // The raw attribute is kept so that the acknowledgement returns to exactly the address that
  // asked.
  const AttrValue* from = node.Attrs ? node.Attrs->find("from") : nullptr;
  if (kids.empty() || kids.front().Tag != "pair-device" || !from) {
    Log->Warnf("Ignoring pair-device query without a sender or a pair-device child");
    return;
  }
  // A new round of codes begins; handlePair sets the flag again once a device is stored.
  paired_ = false;
  const Node& pairDevice = kids.front();
  auto ag = node.AttrGetter();
  Node ack{"iq", AttrMap{{"to", *from}, {"id", ag.OptionalString("id")}, {"type", "result"}}, {}};
  // A failed acknowledgement is only logged, and the codes are published all the same. An error
  // caused by the client's own stop is expected and logged more quietly.
  if (auto st = sendNode(ctx, ack); !st && endedByOwnStop(st.error())) {
    Log->Debugf("Acknowledgement for pair-device request not sent, the client stopped: %v", st.error());
  } else if (!st) {
    Log->Warnf("Failed to send acknowledgement for pair-device request: %v", st.error());
  }
  auto evt = std::make_shared<events::QR>();
  const NodeList& refs = pairDevice.GetChildren();
  for (size_t i = 0; i < refs.size(); ++i) {
    const Node& ref = refs[i];
    if (ref.Tag != "ref") {
      Log->Warnf("pair-device node contains unexpected child tag %s at index %d", ref.Tag, i);
      continue;
    }
    const auto* blob = std::get_if<Blob>(&ref.Content);
    if (!blob) {
      Log->Warnf("pair-device node contains unexpected child content type %s at index %d", kindName(ref.Content), i);
      continue;
    }
    // Read again for each ref, so after a rotation in the middle of the loop the remaining codes
    // carry the new secret.
    pv::SecureBytes adv = advSecret();
    // One code for each usable ref, in the server's order; a malformed ref is left out and the
    // rest still count.
    evt->Codes.push_back(makeQRData(blob->view(), Store->NoiseKey.Pub, Store->IdentityKey.Pub, adv.view(), getQRClientType()));
  }
  (void)dispatchEvent(evt);
}

void Client::handlePairSuccess(const Context& ctx, const Node& node) {
  auto req = readPairSuccess(node);
  if (!req) return;
  // The request was read into values of its own, so the task does not need the stanza, and the
  // reading task is free while signatures are checked and the store is written.
  goJoined([self = shared_from_this(), ctx, req = std::move(*req)] { self->pairingTask(ctx, req); });
}

std::optional<Client::PairRequest> Client::readPairSuccess(const Node& node) {
  auto ag = node.AttrGetter();
  TimePoint serverTime = ag.OptionalUnixTime("t");
  // The local clock is rounded to whole seconds, the precision of the server's time. Local 1000.6
  // becomes 1001, and against a server time of 1003 the offset is two seconds; it is positive when
  // the server is ahead.
  auto nowSecs = std::chrono::round<std::chrono::seconds>(clock_.now().time_since_epoch());
  serverTimeOffset_ = saturatingDifference(serverTime, TimePoint(nowSecs)).count();
  auto [id, hasID] = ag.GetString("id", false);
  if (!hasID || id.empty()) {
    // Every answer of the pairing names the request id; without one the server could not match
    // it, so the query is dropped instead of answered.
    Log->Warnf("Ignoring pair-success without a request id");
    return std::nullopt;
  }
  PairRequest req;
  req.requestID = id;
  // Content that is not bytes gives an empty buffer and no error, which leaves the judgement to
  // the later steps.
  auto blobOf = [&](std::string_view tag) -> pv::Bytes {
    const Node& n = node.GetChildByTag({"pair-success", tag});
    const auto* b = std::get_if<Blob>(&n.Content);
    return b ? b->toBytes() : pv::Bytes{};
  };
  auto attrOf = [&](std::string_view tag) { return node.GetChildByTag({"pair-success", tag}).AttrGetter(); };
  req.deviceIdentity = blobOf("device-identity");
  req.businessName = attrOf("biz").OptionalString("name");
  // A missing address is not refused here but by handlePair, which can still answer the server
  // because the request id is known.
  req.jid = attrOf("device").OptionalJIDOrEmpty("jid");
  req.lid = attrOf("device").OptionalJIDOrEmpty("lid");
  req.platform = attrOf("platform").OptionalString("name");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  pv::Bytes propBytes = blobOf("client-props");
  // Unreadable props do not stop the pairing: they are only passed on to the events.
  if (!parse(*props, propBytes)) Log->Warnf("Failed to parse client pairing props: %v", ErrProtoParse);
  req.props = std::move(props);
  return req;
}

void Client::pairingTask(const Context& ctx, const PairRequest& req) {
  auto st = handlePair(ctx, req);
  // Success and failure events share these fields, so a listener learns which device was meant
  // even when the pairing failed.
  auto fill = [&](events::PairFields& f) {
    f.ID = req.jid;
    f.LID = req.lid;
    f.BusinessName = req.businessName;
    f.Platform = req.platform;
    f.Props = req.props;
  };
  if (!st) {
    Log->Errorf("Failed to pair device: %v", st.error());
    // Comes before the event, so listeners hear of the failure only after the disconnect was
    // requested.
    Disconnect();
    auto evt = std::make_shared<events::PairError>();
    fill(*evt);
    evt->Error = st.error();
    (void)dispatchEvent(evt);
    return;
  }
  Log->Infof("Successfully paired %s", Store->GetJID().toString());
  // Runs in a task of its own so that the success event does not wait for it.
  goJoined([self = shared_from_this()] { self->sendUnifiedSession(false); });
  auto evt = std::make_shared<events::PairSuccess>();
  fill(*evt);
  (void)dispatchEvent(evt);
}

pv::Status Client::handlePair(const Context& ctx, const PairRequest& req) {
  const std::string& reqID = req.requestID;
  // The server gets only this general answer; the exact reason goes back to pairingTask in the
  // returned error.
  auto internal = [&] { sendPairError(ctx, reqID, 500, "internal-error"); };

  // The stored address is what every later login sends as the client's identity: an empty or
  // non-user address would be saved, confirmed and then make every login fail, with no way
  // back short of deleting the store. So it is refused before anything else happens.
  if (!isPairableDeviceAddress(req.jid)) {
    internal();
    return pv::fail(ErrPairInvalidDeviceAddress);
  }

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!parse(container, req.deviceIdentity)) {
    internal();
    return pv::fail(pairError("failed to parse device identity container in pair success message", ErrProtoParse));
  }
  // This flag selects the HMAC input only. The signature check further down takes its own flag
  // from the device type in the innermost message.
  bool hostedContainer = container.accounttype() == WAAdv::HOSTED;
  {
    // The inner block ends the life of this copy of the secret as soon as the check is done.
    pv::SecureBytes adv = advSecret();
    // The MAC covers the details exactly as received, so it is checked on the raw bytes before
    // they are decoded; encoding them again might not give the same bytes.
    if (!checkIdentityHMAC(adv.view(), bytesOf(container.details()), bytesOf(container.hmac()), hostedContainer)) {
      Log->Warnf("Invalid HMAC from pair success message");
      sendPairError(ctx, reqID, 401, "hmac-mismatch");
      return pv::fail(ErrPairInvalidDeviceIdentityHMAC);
    }
  }
  WAAdv::ADVSignedDeviceIdentity identity;
  if (!parse(identity, bytesOf(container.details()))) {
    internal();
    return pv::fail(pairError("failed to parse signed device identity in pair success message", ErrProtoParse));
  }
  WAAdv::ADVDeviceIdentity details;
  // Third layer of nesting: the container holds the signed identity, which holds these details as
  // bytes. Both signatures cover those bytes and not the decoded fields.
  if (!parse(details, bytesOf(identity.details()))) {
    internal();
    return pv::fail(pairError("failed to parse device identity details in pair success message", ErrProtoParse));
  }
  if (!verifyAccountSignature(identity, Store->IdentityKey, details.devicetype() == WAAdv::HOSTED)) {
    sendPairError(ctx, reqID, 401, "signature-mismatch");
    return pv::fail(ErrPairInvalidDeviceSignature);
  }
  Signature64 deviceSig = generateDeviceSignature(identity, Store->IdentityKey);
  identity.set_devicesignature(std::string(deviceSig.begin(), deviceSig.end()));
  // Without a callback every device is accepted. It runs before the store is touched, so a refusal
  // leaves nothing to undo.
  if (PrePairCallback && !PrePairCallback(req.jid, req.platform, req.businessName)) {
    internal();
    return pv::fail(ErrPairRejectedLocally);
  }
  // The store keeps the identity complete with the account key. The key is set aside and cleared
  // only afterwards, for the copy sent back to the server.
  Store->Account = identity;
  std::string mainDeviceIdentity = identity.accountsignaturekey();
  identity.clear_accountsignaturekey();
  // Encoded before the save, so a failure here needs no rollback of a stored device.
  auto selfSigned = proto::encode(identity);
  if (!selfSigned) {
    internal();
    return pv::fail(pairError("failed to marshal self-signed device identity", ErrProtoMarshal));
  }

  // A failed save puts the addresses back: a device that looks linked in memory but is stored
  // nowhere would refuse the next pairing (GetQRChannel) and try to log in with an ID the
  // server never confirmed.
  std::optional<JID> oldID = Store->ID;
  JID oldLID = Store->LID;
  std::string oldBusinessName = Store->BusinessName, oldPlatform = Store->Platform;
  Store->ID = req.jid;
  Store->LID = req.lid;
  Store->BusinessName = req.businessName;
  Store->Platform = req.platform;
  pv::Status saved;
  {
    std::lock_guard l(pairMu_);  // the save reads the ADV secret
    saved = Store->Save(ctx);
  }
  if (!saved) {
    Store->ID = std::move(oldID);
    Store->LID = std::move(oldLID);
    Store->BusinessName = std::move(oldBusinessName);
    Store->Platform = std::move(oldPlatform);
    internal();
    return pv::fail(pairError("failed to save device store", saved.error()));
  }
  StoreLIDPNMapping(ctx, req.lid, req.jid);
  JID mainLID = req.lid;
  // The account key belongs to the main device, which is number 0, and not to this companion. If
  // req.lid names device 12, the key is stored under the same user with device 0.
  mainLID.Device = 0;
  Key32 mainKey{};
  std::copy(mainDeviceIdentity.begin(), mainDeviceIdentity.end(), mainKey.begin());  // 32 bytes: checked by step 5
  if (auto st = Store->Identities->PutIdentity(ctx, mainLID.signalAddress().toString(), mainKey); !st) {
    (void)Store->Delete(ctx);
    internal();
    return pv::fail(pairError("failed to store main device identity", st.error()));
  }

  // Both are set before the confirmation is sent, so a disconnect that follows it at once already
  // finds them in place.
  expectDisconnect();
  paired_ = true;
  // The encoded identity is moved into the node, so selfSigned must not be used after this.
  Node keyIndexed{"device-identity", AttrMap{{"key-index", static_cast<uint64_t>(details.keyindex())}},
                  Blob(std::move(*selfSigned))};
  // The request id lets the server match this answer to its pair-success query.
  Node confirm{"iq", AttrMap{{"to", ServerJID}, {"type", "result"}, {"id", reqID}},
               NodeList{Node{"pair-device-sign", std::nullopt, NodeList{std::move(keyIndexed)}}}};
  // No error answer is tried, as sending is what failed. The saved device is deleted, because the
  // server may never have learned that the pairing was accepted.
  if (auto st = sendNode(ctx, confirm); !st) {
    (void)Store->Delete(ctx);
    return pv::fail(pv::errorf("failed to send pairing confirmation: %w", st.error()));
  }
  return {};
}

void Client::sendPairError(const Context& ctx, const std::string& id, int code, const std::string& text) {
  Node n{"iq", AttrMap{{"to", ServerJID}, {"type", "error"}, {"id", id}},
         NodeList{Node{"error", AttrMap{{"code", static_cast<int64_t>(code)}, {"text", text}}, {}}}};
  // A failed send is only logged: the caller is already returning the error that led here.
  if (auto st = sendNode(ctx, n); !st) Log->Errorf("Failed to send pair error node: %v", st.error());
}

// Swaps in a new random secret and returns the event without sending it, so the caller dispatches
// after the lock is released. The event holds both secrets in base64 and must be handled as a
// secret itself.
std::shared_ptr<events::RotateADVSecret> Client::freshAdvSecret(const std::function<void(pv::ByteView)>& withOld) {
  pv::SecureBytes next(32);
  randomBytes(next.span());
  auto evt = std::make_shared<events::RotateADVSecret>();
  evt->NewSecret = pv::base64Encode(next.view());
  std::lock_guard l(pairMu_);
  evt->OldSecret = pv::base64Encode(Store->AdvSecretKey.view());
  // Runs under the lock and before the swap, so it sees the secret being replaced; the view must
  // not be kept after the call.
  if (withOld) withOld(Store->AdvSecretKey.view());
  Store->AdvSecretKey = std::move(next);
  return evt;
}

void Client::rotateADVSecret(const Context&) { (void)dispatchEvent(freshAdvSecret()); }

void Client::handleCompanionRegRefresh(const Context& ctx, const NodeRef& node) {
  JID from;
  if (!isFromServer(*node, from)) {
    Log->Warnf("Ignoring ADV secret rotation from non-server JID %s", from.toString());
    return;
  }
  auto [a, refresh] = node->GetOptionalChildByTag({"companion_reg_refresh"});
  auto [b, rotateQR] = node->GetOptionalChildByTag({"pair-device-rotate-qr"});
  // Either child is enough, and a stanza with both still causes a single rotation.
  if (refresh || rotateQR) rotateADVSecret(ctx);
}

}  // namespace tandri
