/*
 * Plays the primary phone's half of device linking against a fake server. The work hangs on one
 * State, shared by the phone object and the two handlers it installs on the server, and guarded by
 * one mutex with one condition variable. A registration login stores fresh references; a scan
 * looks its code up among them, records a pending entry and pushes the signed identity; the
 * client's answer is matched to that entry, checked, and wakes the waiting test. The outcome then
 * decides how the device's next login is answered. The phone-code flow runs beside this: an offer
 * must come first, because unwrapping the companion's reply needs the ephemeral key the offer
 * stored.
 */
#include "testing/fakephone/fake_phone.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/proto/waCompanionReg/WACompanionReg.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/linkcrypto.hpp"
#include "testing/fakewa/script.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace tandri::testing {

namespace {

constexpr std::string_view QRPrefix = "https://wa.me/settings/linked_devices#";

// Gives an attribute as text, with a JID in its string form. A missing attribute and one of
// another type both give an empty string, so callers can't tell absent from empty.
std::string textAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return {};
}

// Finds the first direct child with the tag, or null. The pointer points into n and is valid only
// as long as that node's children are.
const Node* child(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren()) {
    if (c.Tag == tag) return &c;
  }
  return nullptr;
}

// Accepts null so that it can wrap a child() lookup directly: a missing node and one whose content
// isn't a blob both read as empty bytes, which the callers' size checks then reject.
pv::Bytes blobOf(const Node* n) {
  if (!n) return {};
  const auto* b = std::get_if<Blob>(&n->Content);
  return b ? b->toBytes() : pv::Bytes{};
}

// Joins the parts in order with no separators or lengths, so the order at each call is part of
// what gets signed, authenticated or derived.
pv::Bytes cat(std::initializer_list<pv::ByteView> parts) {
  pv::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

pv::Bytes random(size_t n) {
  pv::Bytes b(n);
  randomBytes(b);
  return b;
}

Node blobNode(std::string tag, pv::Bytes b) { return Node{std::move(tag), std::nullopt, Blob(std::move(b))}; }

}  // namespace

// The handlers hold this through a shared_ptr, so it can outlive the FakePhone. The fields that
// change after construction are read and written under m.
struct FakePhone::State {
  FakePhoneOptions opts;
  KeyPair account = NewKeyPair();
  KeyPair identity = NewKeyPair();  // the phone's own identity key (phone code)

  std::mutex m;
  std::condition_variable cv;
  PhoneFault fault = PhoneFault::None;
  struct Registration {
    int connection = 0;
    Key32 noise{};
    // The order matters: a reference's index here sets how long its code lives.
    std::vector<std::string> refs;
    TimePoint issuedAt{};
  };
  std::vector<Registration> registrations;
  std::vector<std::string> allRefs;
  struct Pending {
    // An index into outcomes rather than a pointer, because the vector may reallocate on a later
    // scan. It stays valid since outcomes is only appended to.
    size_t outcome = 0;
    std::string details;           // ADVDeviceIdentity bytes
    std::string accountSignature;
    Key32 identityPub{};
  };
  std::map<std::string, Pending> pending;  // by the pair-success id
  std::vector<PairOutcome> outcomes;
  std::map<std::pair<uint64_t, uint32_t>, std::string> known;  // (user, device) -> LID text
  // Devices whose confirmation was turned down, keyed like known; their login gets a 401.
  std::set<std::pair<uint64_t, uint32_t>> refused;
  PhonePeer* messages = nullptr;  // told of each link; cleared before the phone goes
  uint16_t nextDevice = 0;
  // Numbers both the pair-device and the pair-success queries, so no two ids of the same kind
  // repeat.
  int counter = 0;
  // phone code
  std::optional<KeyPair> linkEphemeral;
  Key32 linkCompanionPub{};
  std::optional<LinkCodeResult> linkResult;

  const Clock& clock() const { return opts.clock ? *opts.clock : Clock::real(); }

  // Decides the answer to a handshake. A registration gets new references, and a known or refused
  // device gets its recorded fate. No value means this phone has nothing to say about the login.
  std::optional<Login> loginFor(int conn, const ClientHandshake& hs) {
    std::lock_guard l(m);
    if (hs.registration) {
      Registration r;
      r.connection = conn;
      r.noise = hs.clientStatic;
      r.issuedAt = clock().now();
      NodeList refNodes;
      for (int i = 0; i < opts.refs; ++i) {
        // 33 random bytes encode to 44 base64 characters without padding. Neither they nor the
        // "2@" contain a comma, so the reference survives parseQR's splitting as one field.
        std::string ref = "2@" + pv::base64Encode(random(33));
        r.refs.push_back(ref);
        allRefs.push_back(ref);
        refNodes.push_back(blobNode("ref", pv::toBytes(ref)));
      }
      registrations.push_back(std::move(r));
      Node q{"iq", AttrMap{{"from", ServerJID}, {"id", pv::format("pair-device-%d", ++counter)}, {"type", "set"}, {"xmlns", "md"}},
             NodeList{Node{"pair-device", std::nullopt, std::move(refNodes)}}};
      return Login{Login::Kind::Answer, std::move(q)};
    }
    auto key = std::make_pair(hs.username, hs.device);
    // Must come before the checks below: a refused device normally carries this account's user
    // number, so the account-wide fallback would otherwise log it in.
    if (refused.count(key)) return Login::failure(401);
    if (auto it = known.find(key); it != known.end()) return Login::success(it->second);
    // A device of this account that an earlier run of the server linked (fakewa restarted on
    // the same data): the account has one LID, so its login answer names the same one.
    if (std::to_string(hs.username) == opts.user) {
      JID lid = NewJID(opts.lidUser, "lid");
      lid.Device = static_cast<uint16_t>(hs.device);
      return Login::success(lid.toString());
    }
    return std::nullopt;
  }

  // Handles the client's answers to pair-success first, then its "md" queries. Whatever it doesn't
  // recognise goes back to the server's builtin handling. The lock is held throughout, as the
  // helpers below read shared state.
  IqReply onStanza(const Node& st) {
    if (st.Tag != "iq") return IqReply::builtin();
    std::unique_lock l(m);
    const std::string id = textAttr(st, "id"), type = textAttr(st, "type");
    // The id alone isn't enough: a set or get from the client that happens to reuse a pending id
    // must still be treated as a query.
    if (auto it = pending.find(id); it != pending.end() && (type == "result" || type == "error")) {
      Pending p = it->second;
      // Each scan takes one answer; a repeat with the same id no longer matches here and leaves
      // the recorded outcome alone.
      pending.erase(it);
      PairOutcome& o = outcomes[p.outcome];
      o.answered = true;
      o.answeredAt = clock().now();
      if (type == "error") {
        const Node* e = child(st, "error");
        if (e) {
          o.errorCode = std::stoll(textAttr(*e, "code").empty() ? "0" : textAttr(*e, "code"));
          o.errorText = textAttr(*e, "text");
        }
        cv.notify_all();
        return IqReply::ignore();
      }
      o.problem = checkConfirmation(st, p);
      o.confirmed = o.problem.empty();
      // The same pair that loginFor builds from the handshake's username and device, so the entry
      // stored here is found at the next login.
      auto key = std::make_pair(o.device.UserInt(), static_cast<uint32_t>(o.device.Device));
      // The outcome stays marked as confirmed and the 515 below is still sent; the refusal shows
      // only when the device logs in again.
      if (o.confirmed && fault == PhoneFault::RefuseConfirmation) {
        refused.insert(key);
      } else if (o.confirmed) {
        known[key] = o.lid.toString();
        // Called with m held, which keeps the destructor from clearing the pointer and destroying
        // the peer during the call.
        if (messages) messages->linked(o.device);
      }
      cv.notify_all();
      // An unsound confirmation gets no 515 and leaves the device unknown; the reason is in the
      // outcome's problem field.
      if (!o.confirmed) return IqReply::ignore();
      return IqReply::answer(nodes::streamError("515"));
    }
    if (textAttr(st, "xmlns") != "md" || (type != "set" && type != "get")) return IqReply::builtin();
    const NodeList& kids = st.GetChildren();
    if (kids.size() != 1) return IqReply::builtin();
    const Node& q = kids.front();
    if (q.Tag == "link_code_companion_reg") {
      // Stored even when unwrapping failed, so that a waiter learns the problem instead of timing
      // out. The client gets a plain result either way.
      linkResult = unwrapLinkCode(q);
      cv.notify_all();
      return IqReply::answer(nodes::iqResult(st));
    }
    if (q.Tag == "companion_nonce" || q.Tag == "encrypted_pairing_request") return IqReply::answer(nodes::iqResult(st));
    if (q.Tag == "remove-companion-device") {  // the companion's logout: forgotten
      JID gone;
      if (const AttrValue* v = q.Attrs ? q.Attrs->find("jid") : nullptr; v && std::holds_alternative<JID>(*v)) gone = std::get<JID>(*v);
      known.erase({gone.UserInt(), gone.Device});
      return IqReply::answer(nodes::iqResult(st));
    }
    return IqReply::builtin();
  }

  // Empty when the confirmation is sound.
  std::string checkConfirmation(const Node& st, const Pending& p) {
    const Node* sign = child(st, "pair-device-sign");
    const Node* di = sign ? child(*sign, "device-identity") : nullptr;
    if (!di) return "no <pair-device-sign><device-identity>";
    if (textAttr(*di, "key-index") != std::to_string(opts.keyIndex)) return "key-index " + textAttr(*di, "key-index");
    pv::Bytes raw = blobOf(di);
    WAAdv::ADVSignedDeviceIdentity id;
    if (!id.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return "device identity does not decode";
    if (id.has_accountsignaturekey()) return "the account signature key was sent back";
    if (id.details() != p.details) return "details differ";
    if (id.accountsignature() != p.accountSignature) return "account signature differs";
    if (id.devicesignature().size() != 64) return "device signature of " + std::to_string(id.devicesignature().size()) + " bytes";
    // Rebuilt from the details, both public keys and the 6,1 prefix; the account key comes from
    // the phone's state because the client must leave it out of its answer.
    pv::Bytes msg = cat({std::array<uint8_t, 2>{6, 1}, pv::view(id.details()), p.identityPub, account.Pub});
    if (!verifySignature(p.identityPub, msg, pv::view(id.devicesignature()))) return "device signature does not verify";
    return {};
  }

  // Opens the key bundle the companion returned and derives the ADV secret from it. Needs a
  // previous offerLinkCode for the ephemeral keys. On failure problem is set and advSecret stays
  // empty.
  LinkCodeResult unwrapLinkCode(const Node& q) {
    LinkCodeResult r;
    r.wrappedBundle = blobOf(child(q, "link_code_pairing_wrapped_key_bundle"));
    pv::Bytes ci = blobOf(child(q, "companion_identity_public"));
    if (ci.size() != 32 || !linkEphemeral) {
      r.problem = "no companion identity or no offer";
      return r;
    }
    std::copy(ci.begin(), ci.end(), r.companionIdentity.begin());
    // The layout is 32 bytes for the HKDF, a 12-byte GCM nonce, then the ciphertext with its
    // 16-byte tag. This bound only makes the slicing below valid; a full bundle is 32 + 12 + 96 +
    // 16 = 156 bytes.
    if (r.wrappedBundle.size() < 44 + 16) {
      r.problem = "bundle too short";
      return r;
    }
    // Two agreements are needed: the ephemeral one opens the bundle, and the identity one is mixed
    // into the ADV secret together with it.
    auto eph = sharedSecret(linkEphemeral->Priv, linkCompanionPub);
    auto idShared = sharedSecret(identity.Priv, r.companionIdentity);
    if (!eph || !idShared) {
      r.problem = "key agreement failed";
      return r;
    }
    pv::ByteView b = r.wrappedBundle;
    auto key = hkdfutil::sha256(*eph, b.first(32), pv::view("link_code_pairing_key_bundle_encryption_key"), 32);
    auto plain = gcmutil::decrypt(key.view(), b.subspan(32, 12), b.subspan(44), {});
    if (!plain) {
      r.problem = "bundle does not open";
      return r;
    }
    // The 96 bytes are three 32-byte parts. The first must equal the identity sent in clear beside
    // the bundle and the second this phone's own, which ties the bundle to both parties.
    if (plain->size() != 96 || !std::equal(ci.begin(), ci.end(), plain->begin()) ||
        !std::equal(identity.Pub.begin(), identity.Pub.end(), plain->begin() + 32)) {
      r.problem = "bundle content is not identity ‖ phone identity ‖ seed";
      return r;
    }
    // The order is ephemeral secret, identity secret, then the seed from the bundle's last 32
    // bytes. The companion must join them the same way to reach the same secret.
    pv::Bytes ikm = cat({*eph, *idShared, pv::ByteView(*plain).subspan(64)});
    auto adv = hkdfutil::sha256(ikm, {}, pv::view("adv_secret"), 32);
    r.advSecret.assign(adv.view().begin(), adv.view().end());
    return r;
  }
};

// Fills the state before installing the handlers, since from then on the server's thread may use
// it; that is why no lock is taken here.
FakePhone::FakePhone(FakeWA& server, FakePhoneOptions opts) : server_(server), s_(std::make_shared<State>()) {
  s_->opts = std::move(opts);
  if (s_->opts.accountKey) s_->account = *s_->opts.accountKey;
  s_->nextDevice = s_->opts.firstDevice;
  if (s_->opts.messages) {
    PhonePeerOptions m = *s_->opts.messages;
    // The peer's user and identity are overwritten whatever the options held, so that its messages
    // come from the account that signs the pairing.
    m.user = s_->opts.user;
    m.identity = s_->account;
    messages_ = std::make_unique<PhonePeer>(server_, std::move(m));
    s_->messages = messages_.get();
  }
  // The lambdas capture the shared state and not this, so they remain valid after the phone object
  // is gone.
  server_.setLoginHook([s = s_](int conn, const ClientHandshake& hs) { return s->loginFor(conn, hs); });
  server_.addStanzaHandler([s = s_](int, const Node& st) { return s->onStanza(st); });
}

// Clears the pointer under the lock before messages_ is destroyed, so a handler that runs later
// finds null and skips the peer.
FakePhone::~FakePhone() {
  std::lock_guard l(s_->m);
  s_->messages = nullptr;
}

PhonePeer* FakePhone::messages() { return messages_.get(); }

pv::Result<ScannedCode> FakePhone::parseQR(std::string_view text) {
  if (text.substr(0, QRPrefix.size()) != QRPrefix) return pv::fail("not a linking code");
  std::vector<std::string> f;
  std::string_view rest = text.substr(QRPrefix.size());
  // Splits on commas and keeps empty fields, so "a,,b" counts as three. The text after the last
  // comma is added below the loop.
  for (size_t pos; (pos = rest.find(',')) != std::string_view::npos; rest.remove_prefix(pos + 1)) {
    f.emplace_back(rest.substr(0, pos));
  }
  f.emplace_back(rest);
  if (f.size() != 5) return pv::fail(pv::format("linking code has %d fields, want 5", f.size()));
  ScannedCode c;
  c.ref = f[0];
  auto noise = pv::base64Decode(f[1]);
  auto ident = pv::base64Decode(f[2]);
  auto adv = pv::base64Decode(f[3]);
  if (!noise || noise->size() != 32 || !ident || ident->size() != 32) return pv::fail("keys of the code are not 32 bytes in base64");
  if (!adv || adv->size() != 32) return pv::fail("ADV secret of the code is not 32 bytes in base64");
  if (f[4].size() != 1) return pv::fail("client type is not one character");
  std::copy(noise->begin(), noise->end(), c.noisePub.begin());
  std::copy(ident->begin(), ident->end(), c.identityPub.begin());
  c.advSecret = std::move(*adv);
  c.clientType = f[4];
  return c;
}

pv::Status FakePhone::scan(std::string_view qrText) {
  auto code = parseQR(qrText);
  if (!code) return pv::fail(code.error());
  // Taken before the phone's own lock, which the handlers also need on the server's thread.
  auto conns = server_.connections();
  std::unique_lock l(s_->m);
  // Points into registrations, so it may be used only while the lock is held; a new registration
  // could move the elements.
  const State::Registration* reg = nullptr;
  size_t index = 0;
  for (const auto& r : s_->registrations) {
    for (size_t i = 0; i < r.refs.size(); ++i) {
      if (r.refs[i] == code->ref) reg = &r, index = i;
    }
  }
  if (!reg) return pv::fail("unknown pairing reference");
  if (reg->noise != code->noisePub) return pv::fail("the code's Noise key is not its connection's");
  // Counted from when the references were issued, not from when the code was shown. With the
  // default 60 and 20 seconds, index 0 lasts 60 seconds and index 2 lasts 60 + 2 * 20 = 100.
  auto life = s_->opts.firstCodeLife + s_->opts.codeLife * static_cast<int>(index);
  TimePoint now = s_->clock().now();
  if (now > reg->issuedAt + life) return pv::fail("the code has expired");
  // The registration's connection number is used as an index into the server's list, hence the
  // bound check first.
  if (static_cast<size_t>(reg->connection) >= conns.size() || conns[static_cast<size_t>(reg->connection)].closed) {
    return pv::fail("the pairing connection has ended");
  }

  // A number is used up by each scan that gets this far, even if the client later rejects the
  // pairing.
  uint16_t deviceNo = s_->nextDevice++;
  PairOutcome o;
  o.device = NewADJID(s_->opts.user, 0, static_cast<uint8_t>(deviceNo));
  o.lid = NewJID(s_->opts.lidUser, "lid");
  o.lid.Device = deviceNo;
  o.scannedAt = now;
  o.requestID = pv::format("pair-success-%d", ++s_->counter);
  if (s_->fault == PhoneFault::NoDeviceChild) o.device = JID{};
  if (s_->fault == PhoneFault::GroupDeviceAddress) o.device = NewJID("120363000000000001", "g.us");

  WAAdv::ADVDeviceIdentity details;
  uint32_t rawID;
  randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&rawID), sizeof rawID));
  details.set_rawid(rawID);
  details.set_timestamp(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  details.set_keyindex(s_->opts.keyIndex);
  const bool hosted = s_->opts.hosted;
  const auto type = hosted ? WAAdv::HOSTED : WAAdv::E2EE;
  details.set_accounttype(type);
  details.set_devicetype(type);
  std::string detailBytes = details.SerializeAsString();
  const std::array<uint8_t, 2> hostedPrefix{6, 5};
  // The signature covers the serialized details, so those exact bytes are sent and kept for
  // comparison; serializing again later is avoided. The prefix is 6,5 for a hosted account and 6,0
  // otherwise.
  pv::Bytes msg = cat({hosted ? hostedPrefix : std::array<uint8_t, 2>{6, 0}, pv::view(detailBytes), code->identityPub});
  Signature64 sig = signMessage(s_->account.Priv, msg);
  // Flipped before the container is built, so the HMAC covers the damaged signature and still
  // verifies; only the signature check can fail.
  if (s_->fault == PhoneFault::BadAccountSignature) sig[10] ^= 0x40;
  WAAdv::ADVSignedDeviceIdentity signedID;
  signedID.set_details(detailBytes);
  signedID.set_accountsignaturekey(std::string(s_->account.Pub.begin(), s_->account.Pub.end()));
  signedID.set_accountsignature(std::string(sig.begin(), sig.end()));
  std::string signedBytes = signedID.SerializeAsString();
  pv::Bytes hmacKey = code->advSecret;
  // Changes a copy of the key, leaving the identity and its signature intact, so that the HMAC is
  // the only thing wrong.
  if (s_->fault == PhoneFault::WrongHMAC) hmacKey[0] ^= 0x01;
  // Only a hosted account puts the prefix in front; otherwise the HMAC covers the signed identity
  // alone.
  pv::Bytes macInput = cat({hosted ? pv::ByteView(hostedPrefix) : pv::ByteView{}, pv::view(signedBytes)});
  auto mac = hmacSha256(hmacKey, macInput);
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signedBytes);
  container.set_hmac(std::string(mac.begin(), mac.end()));
  container.set_accounttype(type);

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  NodeList parts{blobNode("device-identity", pv::toBytes(container.SerializeAsString()))};
  if (s_->fault != PhoneFault::NoDeviceChild) parts.push_back(Node{"device", AttrMap{{"jid", o.device}, {"lid", o.lid}}, {}});
  parts.push_back(Node{"biz", AttrMap{{"name", s_->opts.businessName}}, {}});
  parts.push_back(Node{"platform", AttrMap{{"name", s_->opts.platform}}, {}});
  Node success{"iq", AttrMap{{"from", ServerJID}, {"id", o.requestID}, {"t", std::to_string(secs)}, {"type", "set"}, {"xmlns", "md"}},
               NodeList{Node{"pair-success", std::nullopt, std::move(parts)}}};
  State::Pending p;
  p.outcome = s_->outcomes.size();
  p.details = detailBytes;
  // Taken after any fault was applied, so the confirmation is compared with the signature actually
  // sent.
  p.accountSignature = signedID.accountsignature();
  p.identityPub = code->identityPub;
  // The entry must be in place before the push, or a quick answer would find no matching id. The
  // lock is released first because handling that answer needs it.
  s_->pending[o.requestID] = p;
  s_->outcomes.push_back(o);
  l.unlock();
  return server_.send(success);
}

void FakePhone::setFault(PhoneFault f) {
  std::lock_guard l(s_->m);
  s_->fault = f;
}

// Also waits for a scan that hasn't happened yet, since n may be past the end of outcomes. Returns
// a copy, or no value on timeout.
std::optional<PairOutcome> FakePhone::waitAnswer(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->m);
  if (!s_->cv.wait_for(l, timeout, [&] { return s_->outcomes.size() > n && s_->outcomes[n].answered; })) return std::nullopt;
  return s_->outcomes[n];
}

std::vector<PairOutcome> FakePhone::outcomes() const {
  std::lock_guard l(s_->m);
  return s_->outcomes;
}

std::vector<std::string> FakePhone::refs() const {
  std::lock_guard l(s_->m);
  return s_->allRefs;
}

// Needs no lock: the key is settled in the constructor and not changed afterwards.
const KeyPair& FakePhone::accountKey() const { return s_->account; }

// Wraps a new ephemeral public key under the linking code. The result is a 32-byte salt, a 16-byte
// IV and 32 bytes of AES-CTR output, 80 in all. The slow key derivation runs before the lock is
// taken.
LinkCodeOffer FakePhone::offerLinkCode(const std::string& linkingCode, const std::string& ref) {
  LinkCodeOffer offer;
  offer.companionKey = NewKeyPair();
  KeyPair eph = NewKeyPair();
  pv::Bytes salt = random(32), iv = random(16);
  auto key = linkcrypto::pbkdf2Sha256(pv::view(linkingCode), salt, 131072, 32);
  auto enc = linkcrypto::aes256ctr(key->view(), iv, eph.Pub);
  pv::Bytes wrapped = cat({salt, iv, *enc});
  {
    std::lock_guard l(s_->m);
    s_->linkEphemeral = eph;
    s_->linkCompanionPub = offer.companionKey.Pub;
    // Drops the result of an earlier offer; otherwise waitLinkCodeFinish would return it at once.
    s_->linkResult.reset();
  }
  offer.notification =
      Node{"notification", AttrMap{{"from", ServerJID}, {"id", "link-1"}, {"type", "link_code_companion_reg"}},
           NodeList{Node{"link_code_companion_reg", std::nullopt,
                         NodeList{blobNode("link_code_pairing_ref", pv::toBytes(ref)),
                                  blobNode("link_code_pairing_wrapped_primary_ephemeral_pub", std::move(wrapped)),
                                  blobNode("primary_identity_pub", pv::Bytes(s_->identity.Pub.begin(), s_->identity.Pub.end()))}}}};
  return offer;
}

// Returns failed unwrappings too, so check problem before using advSecret. The result stays
// stored, and a second call gets it again until the next offer.
std::optional<LinkCodeResult> FakePhone::waitLinkCodeFinish(std::chrono::milliseconds timeout) {
  std::unique_lock l(s_->m);
  if (!s_->cv.wait_for(l, timeout, [&] { return s_->linkResult.has_value(); })) return std::nullopt;
  return s_->linkResult;
}

FakePhone::PasskeyContinuation FakePhone::passkeyContinuation(size_t publicKeyLength) {
  PasskeyContinuation c;
  c.phoneKey = NewKeyPair();
  c.nonce = random(32);
  WACompanionReg::PrimaryEphemeralIdentity id;
  // A length below 32 sends a truncated key, for testing how the client takes it; larger values
  // are capped at the key's 32 bytes. phoneKey keeps the full key either way.
  id.set_publickey(std::string(c.phoneKey.Pub.begin(), c.phoneKey.Pub.begin() + static_cast<long>(std::min<size_t>(publicKeyLength, 32))));
  id.set_nonce(std::string(c.nonce.begin(), c.nonce.end()));
  c.notification = Node{"notification", AttrMap{{"from", ServerJID}, {"id", "crsc-1"}, {"type", "crsc_continuation"}},
                        NodeList{blobNode("primary_ephemeral_identity", pv::toBytes(id.SerializeAsString()))}};
  return c;
}

}  // namespace tandri::testing
