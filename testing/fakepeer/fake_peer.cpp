// FakePeer on libsignal-protocol-c with in-memory stores (see fake_peer.hpp).
#include "testing/fakepeer/fake_peer.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/signal_context.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <atomic>
#include <map>

namespace tandri::testing {

namespace {

// The helpers below that use this context take no library lock themselves; that is left to the
// FakePeer methods calling them.
signal_context* ctx() { return store::signalContext(); }

// The type byte in front of a serialised Curve25519 public key.
constexpr uint8_t kDjbType = 5;

pv::Error libError(const char* what, int rc) { return pv::Error::make(pv::format("%s failed (%d)", what, rc)); }

// Copies the bytes out and frees the buffer, so `b` must not be null or be used afterwards.
// Callers check the library's return code first.
pv::Bytes take(signal_buffer* b) {
  pv::Bytes out(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
  signal_buffer_free(b);
  return out;
}

// The serialised buffer still belongs to the message and is not freed here, unlike in take. The
// caller releases the message once it has the copy.
pv::Bytes serialized(ciphertext_message* m) {
  signal_buffer* s = ciphertext_message_get_serialized(m);
  return pv::Bytes(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
}

// A public key of the wire form (32 bytes) as the library's key (type byte 5 in front).
pv::Result<ec_public_key*> publicKey(pv::ByteView raw) {
  // Checked before the copy into the 33-byte array. A key that already carries its type byte has
  // 33 bytes and is refused.
  if (raw.size() != 32) return pv::fail(pv::format("public key of %d bytes", raw.size()));
  uint8_t b[33] = {kDjbType};
  std::copy(raw.begin(), raw.end(), b + 1);
  ec_public_key* p = nullptr;
  // On success the caller owns a reference to the key and must release it.
  if (int rc = curve_decode_point(&p, b, sizeof b, ctx()); rc < 0) return pv::fail(libError("decode point", rc));
  return p;
}

// The reverse of publicKey: the library writes 33 bytes, and skipping the first leaves the 32 raw
// ones.
Key32 rawPublic(const ec_public_key* k) {
  signal_buffer* b = nullptr;
  ec_public_key_serialize(&b, k);
  Key32 out{};
  std::copy_n(signal_buffer_data(b) + 1, 32, out.begin());
  signal_buffer_free(b);
  return out;
}

ec_key_pair* libPair(const KeyPair& kp) {
  ec_public_key* pub = nullptr;
  ec_private_key* priv = nullptr;
  uint8_t b[33] = {kDjbType};
  std::copy(kp.Pub.begin(), kp.Pub.end(), b + 1);
  curve_decode_point(&pub, b, sizeof b, ctx());
  curve_decode_private_point(&priv, kp.Priv.data(), kp.Priv.size(), ctx());
  ec_key_pair* pair = nullptr;
  ec_key_pair_create(&pair, pub, priv);
  // The pair holds its own references to both halves, so after these releases it is their only
  // owner. The caller releases the pair.
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
  return pair;
}

// A library address that points into its own `name` string. It can't be copied, since the copy's
// pointer would still lead to the first object's text, and it must outlive any cipher or builder
// made with it.
struct Address {
  std::string name;
  signal_protocol_address addr;
  explicit Address(const JID& jid) : name(jid.SignalAddressUser()) {
    addr = {name.c_str(), name.size(), static_cast<int32_t>(jid.Device)};
  }
  Address(const Address&) = delete;
};

// Like Address, it owns the strings the library struct points to. The sender part includes the
// device, so each device of a user has its own sender key in a group.
struct SenderKeyName {
  std::string group, sender;
  signal_protocol_sender_key_name n;
  SenderKeyName(const JID& g, const JID& from) : group(g.toString()), sender(from.SignalAddressUser()) {
    n = {group.c_str(), group.size(), {sender.c_str(), sender.size(), static_cast<int32_t>(from.Device)}};
  }
  SenderKeyName(const SenderKeyName&) = delete;
};

// Upload-order pre-key picks shared by every peer of the process.
std::atomic<size_t> nextUploadedPreKey{0};

}  // namespace

// The peer's state and the C callbacks through which libsignal reaches it. Records are kept in
// serialised form in the maps. The library loads a record, works on it and stores it back through
// the callbacks, which get this object as their user pointer, so an Impl must stay at one address
// once makeStore has run.
struct FakePeer::Impl {
  JID jid;
  ratchet_identity_key_pair* identity = nullptr;
  uint32_t regID = 0;
  signal_protocol_store_context* store = nullptr;
  std::map<std::string, pv::Bytes> sessions, senderKeys;
  std::map<uint32_t, pv::Bytes> preKeys, signedPreKeys;
  // Ids for the keys generated by makeBundle, which alone advances them.
  uint32_t nextPreKey = 1, nextSigned = 1;

  explicit Impl(JID j) : jid(std::move(j)) {}
  ~Impl() {
    // The store context goes first, because its callbacks refer to this object and its identity.
    // The maps free themselves.
    if (store) signal_protocol_store_context_destroy(store);
    SIGNAL_UNREF(identity);
  }

  void makeStore() {
    signal_protocol_store_context_create(&store, ctx());
    // These structs are filled by position, and the library copies them, so locals are enough. The
    // empty slots are for listing a user's devices, deleting all of a user's sessions and cleanup
    // on destroy, none of which is used here.
    signal_protocol_session_store ss = {loadSession, nullptr, storeSession, containsSession, deleteSession, nullptr, nullptr, this};
    signal_protocol_pre_key_store pk = {loadPreKey, storePreKey, containsPreKey, removePreKey, nullptr, this};
    signal_protocol_signed_pre_key_store spk = {loadSigned, storeSigned, containsSigned, removeSigned, nullptr, this};
    signal_protocol_identity_key_store ik = {getIdentity, getRegID, saveIdentity, isTrusted, nullptr, this};
    signal_protocol_sender_key_store sk = {storeSenderKey, loadSenderKey, nullptr, this};
    signal_protocol_store_context_set_session_store(store, &ss);
    signal_protocol_store_context_set_pre_key_store(store, &pk);
    signal_protocol_store_context_set_signed_pre_key_store(store, &spk);
    signal_protocol_store_context_set_identity_key_store(store, &ik);
    signal_protocol_store_context_set_sender_key_store(store, &sk);
  }

  static Impl* self(void* p) { return static_cast<Impl*>(p); }
  // Gives "user:device", for example "123:2". The public methods use it too, so hasSession,
  // dropSession and importSession meet the same entries as the library. The length is passed on
  // because the library's name need not end in a zero byte.
  static std::string key(const signal_protocol_address* a) {
    return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
  }
  // Gives "group|user:device", the key that groupEncrypt also looks up to see whether a sender key
  // exists.
  static std::string key(const signal_protocol_sender_key_name* n) {
    return std::string(n->group_id, n->group_id_len) + "|" + key(&n->sender);
  }
  static int loadFromMap(std::map<std::string, pv::Bytes>& m, const std::string& k, signal_buffer** rec) {
    auto it = m.find(k);
    // For sessions and sender keys 0 means "none yet" and is no error: the library goes on with an
    // empty record. A hit returns 1, and the library then owns the new buffer.
    if (it == m.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  }
  static int loadSession(signal_buffer** rec, signal_buffer**, const signal_protocol_address* a, void* p) {
    return loadFromMap(self(p)->sessions, key(a), rec);
  }
  // The record bytes belong to the library and last only for the call, so they are copied. The
  // optional user record is ignored here, and the load callback leaves it unset.
  static int storeSession(const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* p) {
    self(p)->sessions[key(a)] = pv::Bytes(r, r + n);
    return 0;
  }
  static int containsSession(const signal_protocol_address* a, void* p) { return self(p)->sessions.count(key(a)) ? 1 : 0; }
  static int deleteSession(const signal_protocol_address* a, void* p) { return self(p)->sessions.erase(key(a)) ? 1 : 0; }
  static int loadById(std::map<uint32_t, pv::Bytes>& m, signal_buffer** rec, uint32_t id) {
    auto it = m.find(id);
    // Unlike a missing session, a missing pre-key is an error, because a message that names it
    // can't be decrypted without it.
    if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return SG_SUCCESS;
  }
  static int loadPreKey(signal_buffer** rec, uint32_t id, void* p) { return loadById(self(p)->preKeys, rec, id); }
  static int storePreKey(uint32_t id, uint8_t* r, size_t n, void* p) {
    self(p)->preKeys[id] = pv::Bytes(r, r + n);
    return 0;
  }
  static int containsPreKey(uint32_t id, void* p) { return self(p)->preKeys.count(id) ? 1 : 0; }
  // The library calls this once a pkmsg that used the one-time key has decrypted. Another session
  // start naming the same id then fails in loadPreKey. Removing an absent id still reports
  // success.
  static int removePreKey(uint32_t id, void* p) {
    self(p)->preKeys.erase(id);
    return 0;
  }
  static int loadSigned(signal_buffer** rec, uint32_t id, void* p) { return loadById(self(p)->signedPreKeys, rec, id); }
  static int storeSigned(uint32_t id, uint8_t* r, size_t n, void* p) {
    self(p)->signedPreKeys[id] = pv::Bytes(r, r + n);
    return 0;
  }
  static int containsSigned(uint32_t id, void* p) { return self(p)->signedPreKeys.count(id) ? 1 : 0; }
  static int removeSigned(uint32_t id, void* p) {
    self(p)->signedPreKeys.erase(id);
    return 0;
  }
  // Both buffers are newly made on each call and pass to the library, which frees them.
  static int getIdentity(signal_buffer** pub, signal_buffer** priv, void* p) {
    int rc = ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(self(p)->identity));
    if (rc < 0) return rc;
    return ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(self(p)->identity));
  }
  static int getRegID(void* p, uint32_t* id) {
    *id = self(p)->regID;
    return 0;
  }
  // Trust on every use: the peer is the test's, the client's identity checks are what is tested.
  static int saveIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; }
  static int isTrusted(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }
  static int storeSenderKey(const signal_protocol_sender_key_name* n, uint8_t* r, size_t len, uint8_t*, size_t, void* p) {
    self(p)->senderKeys[key(n)] = pv::Bytes(r, r + len);
    return 0;
  }
  static int loadSenderKey(signal_buffer** rec, signal_buffer**, const signal_protocol_sender_key_name* n, void* p) {
    return loadFromMap(self(p)->senderKeys, key(n), rec);
  }

  void storePreKeyRecord(const PreKey& k) {
    ec_key_pair* pair = libPair(k);
    session_pre_key* rec = nullptr;
    session_pre_key_create(&rec, k.KeyID, pair);
    // The library serialises the record and hands it to storePreKey, so what stays is a copy in
    // the map and both references can be dropped.
    signal_protocol_pre_key_store_key(store, rec);
    SIGNAL_UNREF(rec);
    SIGNAL_UNREF(pair);
  }
  void storeSignedRecord(const PreKey& k) {
    ec_key_pair* pair = libPair(k);
    session_signed_pre_key* rec = nullptr;
    // The signature is taken from the key as given, not made here, so k.Signature must be set. The
    // 0 is the record's timestamp.
    session_signed_pre_key_create(&rec, k.KeyID, 0, pair, k.Signature->data(), k.Signature->size());
    signal_protocol_signed_pre_key_store_key(store, rec);
    SIGNAL_UNREF(rec);
    SIGNAL_UNREF(pair);
  }
};

// A peer with a fresh identity and registration id. It has no pre-keys until makeBundle generates
// some, so nobody can start a session with it before that.
FakePeer::FakePeer(JID jid) : impl_(std::make_unique<Impl>(std::move(jid))) {
  auto lock = store::lockSignalLibrary();
  signal_protocol_key_helper_generate_identity_key_pair(&impl_->identity, ctx());
  signal_protocol_key_helper_generate_registration_id(&impl_->regID, 0, ctx());
  impl_->makeStore();
}

// For a caller that has to know or share the identity key; the registration id is still random.
FakePeer::FakePeer(JID jid, const KeyPair& identity) : impl_(std::make_unique<Impl>(std::move(jid))) {
  auto lock = store::lockSignalLibrary();
  ec_key_pair* pair = libPair(identity);
  // The identity pair takes its own references to the halves, so the temporary pair can be
  // released at once.
  ratchet_identity_key_pair_create(&impl_->identity, ec_key_pair_get_public(pair), ec_key_pair_get_private(pair));
  SIGNAL_UNREF(pair);
  signal_protocol_key_helper_generate_registration_id(&impl_->regID, 0, ctx());
  impl_->makeStore();
}

FakePeer::FakePeer(JID jid, const PeerKeys& keys) : impl_(std::make_unique<Impl>(std::move(jid))) {
  auto lock = store::lockSignalLibrary();
  ec_key_pair* pair = libPair(keys.identity);
  ratchet_identity_key_pair_create(&impl_->identity, ec_key_pair_get_public(pair), ec_key_pair_get_private(pair));
  SIGNAL_UNREF(pair);
  impl_->regID = keys.registrationID;
  // Has to come before the two calls below, which write their records through the store context.
  impl_->makeStore();
  impl_->storeSignedRecord(keys.signedPreKey);
  for (const PreKey& k : keys.preKeys) impl_->storePreKeyRecord(k);
}

FakePeer::~FakePeer() {
  auto lock = store::lockSignalLibrary();
  // Reset here and not left to the member's own destruction, which would run after the lock has
  // been released.
  impl_.reset();
}

const JID& FakePeer::jid() const { return impl_->jid; }
uint32_t FakePeer::registrationID() const { return impl_->regID; }
// Takes no lock itself; makeBundle calls it while already holding the library lock.
Key32 FakePeer::identityPublic() const { return rawPublic(ratchet_identity_key_pair_get_public(impl_->identity)); }

// Generates new keys on each call and keeps the private halves in this peer's store, so it can
// later decrypt a pkmsg built on the bundle. On a new peer the first call gives pre-key 1 and
// signed pre-key 1. A call without a one-time key moves only the signed id on.
PeerBundle FakePeer::makeBundle(bool withOneTimeKey) {
  auto lock = store::lockSignalLibrary();
  PeerBundle b;
  b.registrationID = impl_->regID;
  Key32 ident = identityPublic();
  b.identity.assign(ident.begin(), ident.end());
  if (withOneTimeKey) {
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    // Asks for a list of one key starting at the next id, so head is the only element.
    signal_protocol_key_helper_generate_pre_keys(&head, impl_->nextPreKey++, 1, ctx());
    session_pre_key* pre = signal_protocol_key_helper_key_list_element(head);
    signal_protocol_pre_key_store_key(impl_->store, pre);
    Key32 pub = rawPublic(ec_key_pair_get_public(session_pre_key_get_key_pair(pre)));
    b.preKey = UploadedPreKey{session_pre_key_get_id(pre), pv::Bytes(pub.begin(), pub.end()), {}};
    // Frees the generated key with the list, so storing it and copying its id and public half must
    // be done by now.
    signal_protocol_key_helper_key_list_free(head);
  }
  session_signed_pre_key* spk = nullptr;
  signal_protocol_key_helper_generate_signed_pre_key(&spk, impl_->identity, impl_->nextSigned++, 0, ctx());
  signal_protocol_signed_pre_key_store_key(impl_->store, spk);
  Key32 spub = rawPublic(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)));
  const uint8_t* sig = session_signed_pre_key_get_signature(spk);
  // `sig` points into spk, so the signature is copied before the release below.
  b.signedPreKey = UploadedPreKey{session_signed_pre_key_get_id(spk), pv::Bytes(spub.begin(), spub.end()),
                                  pv::Bytes(sig, sig + session_signed_pre_key_get_signature_len(spk))};
  SIGNAL_UNREF(spk);
  return b;
}

// Bundles published earlier can still be answered, since makeBundle leaves their keys in this
// peer's store.
void FakePeer::publishBundle(FakeWA& server, bool withOneTimeKey) {
  server.setPeerBundle(impl_->jid.toString(), makeBundle(withOneTimeKey));
}

// Plays the other side of the client's own upload: takes the newest upload that has no recorded
// problem and at least one key, and starts a session from it as if the server had handed it out.
// The lock is left to startSessionFromBundle.
pv::Status FakePeer::startSession(const FakeWA& server, const JID& device) {
  auto uploads = server.preKeyUploads();
  const PreKeyUpload* up = nullptr;
  for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
    if (it->problem.empty() && !it->keys.empty()) {
      // Points into the local `uploads`, which therefore has to live until the bundle is filled.
      up = &*it;
      break;
    }
  }
  if (!up) return pv::fail("the server recorded no sound pre-key upload");
  PeerBundle b;
  b.registrationID = up->registrationID;
  b.identity = up->identity;
  // The shared counter gives successive peers different one-time keys, which matters because such
  // a key is gone after its first use. With 30 keys the picks run from 0 to 29 and then wrap to 0,
  // a key that may already be spent.
  b.preKey = up->keys[nextUploadedPreKey.fetch_add(1) % up->keys.size()];
  b.signedPreKey = up->signedPreKey;
  return startSessionFromBundle(device, b);
}

pv::Status FakePeer::startSessionFromBundle(const JID& device, const PeerBundle& pb) {
  auto lock = store::lockSignalLibrary();
  auto ident = publicKey(pb.identity);
  auto spk = publicKey(pb.signedPreKey.pub);
  // A bundle without a one-time key gives a successful null, which keeps "none" apart from "does
  // not decode".
  pv::Result<ec_public_key*> pre = pb.preKey ? publicKey(pb.preKey->pub) : pv::Result<ec_public_key*>(nullptr);
  if (!ident || !pre || !spk) {
    // Some of the three may have decoded even though another failed; those still hold references.
    for (auto* k : {ident ? *ident : nullptr, pre ? *pre : nullptr, spk ? *spk : nullptr}) {
      if (k) SIGNAL_UNREF(k);
    }
    return pv::fail("the bundle's keys do not decode");
  }
  session_pre_key_bundle* bundle = nullptr;
  int rc = session_pre_key_bundle_create(&bundle, pb.registrationID, device.Device, pb.preKey ? pb.preKey->id : 0, *pre,
                                         pb.signedPreKey.id, *spk, pb.signedPreKey.signature.data(),
                                         pb.signedPreKey.signature.size(), *ident);
  // The bundle keeps its own references, so these are dropped whether or not it was created.
  SIGNAL_UNREF(*ident);
  if (*pre) SIGNAL_UNREF(*pre);
  SIGNAL_UNREF(*spk);
  if (rc < 0) return pv::fail(libError("bundle", rc));
  Address a(device);
  session_builder* builder = nullptr;
  session_builder_create(&builder, impl_->store, &a.addr, ctx());
  // Checks the signed pre-key's signature against the identity, then stores the new session
  // through storeSession. Nothing is sent: the peer's first encrypt carries the session start, as
  // a pkmsg.
  rc = session_builder_process_pre_key_bundle(builder, bundle);
  session_builder_free(builder);
  SIGNAL_UNREF(bundle);
  if (rc < 0) return pv::fail(libError("process bundle", rc));
  return {};
}

bool FakePeer::hasSession(const JID& device) const {
  Address a(device);
  return impl_->sessions.count(Impl::key(&a.addr)) > 0;
}

// Erases the record behind the library's back. Encrypting to the device then fails until
// startSession, importSession or an incoming pkmsg sets a session up again.
void FakePeer::dropSession(const JID& device) {
  Address a(device);
  impl_->sessions.erase(Impl::key(&a.addr));
}

// `record` must be a session record as libsignal serialises it. It replaces the present one
// unparsed, so a malformed record shows up only when the library next loads it.
void FakePeer::importSession(const JID& device, pv::ByteView record) {
  Address a(device);
  impl_->sessions[Impl::key(&a.addr)] = pv::Bytes(record.begin(), record.end());
}

// Needs a session with the device. Each call moves the ratchet on and stores it, so equal
// plaintexts give different ciphertexts.
pv::Result<EncPart> FakePeer::encrypt(const JID& device, pv::ByteView plaintext, bool pad) {
  pv::Bytes body = pad ? padPlaintext(plaintext) : pv::Bytes(plaintext.begin(), plaintext.end());
  auto lock = store::lockSignalLibrary();
  Address a(device);
  session_cipher* c = nullptr;
  session_cipher_create(&c, impl_->store, &a.addr, ctx());
  ciphertext_message* m = nullptr;
  int rc = session_cipher_encrypt(c, body.data(), body.size(), &m);
  // Freed before the result is checked, so the error return leaks nothing.
  session_cipher_free(c);
  if (rc < 0) return pv::fail(libError("encrypt", rc));
  // The library keeps producing pre-key messages until the peer has decrypted an answer from the
  // device, so several "pkmsg" parts in a row are normal.
  EncPart out{ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg", serialized(m)};
  SIGNAL_UNREF(m);
  return out;
}

// Creates this peer's sender key for the group on first use. Later calls don't replace it but
// describe its present position, so a receiver can read the messages encrypted after the call and
// not those before.
pv::Result<pv::Bytes> FakePeer::senderKeyDistribution(const JID& group) {
  auto lock = store::lockSignalLibrary();
  SenderKeyName n(group, impl_->jid);
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, impl_->store, ctx());
  sender_key_distribution_message* m = nullptr;
  int rc = group_session_builder_create_session(b, &m, &n.n);
  group_session_builder_free(b);
  if (rc < 0) return pv::fail(libError("create group session", rc));
  // The distribution message starts with the common ciphertext_message part, which is what makes
  // this cast valid.
  pv::Bytes out = serialized(reinterpret_cast<ciphertext_message*>(m));
  SIGNAL_UNREF(m);
  return out;
}

pv::Result<EncPart> FakePeer::groupEncrypt(const JID& group, pv::ByteView plaintext, bool pad) {
  {
    SenderKeyName n(group, impl_->jid);
    if (!impl_->senderKeys.count(Impl::key(&n.n))) {
      // Runs before this method takes the library lock, because senderKeyDistribution takes it
      // itself. The distribution made here is dropped. Receivers need one obtained before the
      // first groupEncrypt, since a later one starts past that message.
      if (auto made = senderKeyDistribution(group); !made) return pv::fail(made.error());
    }
  }
  pv::Bytes body = pad ? padPlaintext(plaintext) : pv::Bytes(plaintext.begin(), plaintext.end());
  auto lock = store::lockSignalLibrary();
  SenderKeyName n(group, impl_->jid);
  group_cipher* c = nullptr;
  group_cipher_create(&c, impl_->store, &n.n, ctx());
  ciphertext_message* m = nullptr;
  int rc = group_cipher_encrypt(c, body.data(), body.size(), &m);
  group_cipher_free(c);
  if (rc < 0) return pv::fail(libError("group encrypt", rc));
  EncPart out{"skmsg", serialized(m)};
  SIGNAL_UNREF(m);
  return out;
}

// A "pkmsg" sets up the session from the message itself, using this peer's stored pre-keys, while
// a "msg" needs an existing session. The ratchet moves on once decryption succeeds, so the same
// ciphertext can't be decrypted again, even if removing the padding then fails.
pv::Result<pv::Bytes> FakePeer::decrypt(const JID& from, const std::string& type, pv::ByteView data, bool padded) {
  signal_buffer* plain = nullptr;
  int rc;
  {
    auto lock = store::lockSignalLibrary();
    Address a(from);
    session_cipher* c = nullptr;
    session_cipher_create(&c, impl_->store, &a.addr, ctx());
    if (type == "pkmsg") {
      pre_key_signal_message* m = nullptr;
      rc = pre_key_signal_message_deserialize(&m, data.data(), data.size(), ctx());
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(c, m, nullptr, &plain);
      // Also reached when parsing failed and m is still null, which the macro accepts.
      SIGNAL_UNREF(m);
    } else if (type == "msg") {
      signal_message* m = nullptr;
      rc = signal_message_deserialize(&m, data.data(), data.size(), ctx());
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(c, m, nullptr, &plain);
      SIGNAL_UNREF(m);
    } else {
      // Any other type ends here, "skmsg" included, which has to go through groupDecrypt.
      rc = SG_ERR_INVAL;
    }
    session_cipher_free(c);
  }
  if (rc < 0) return pv::fail(libError(("decrypt " + type).c_str(), rc));
  // Only after the check above, because plain is null when decryption failed.
  pv::Bytes out = take(plain);
  return padded ? unpadPlaintext(out) : pv::Result<pv::Bytes>(std::move(out));
}

// Stores the sender's group key under group and sending device. It must run before groupDecrypt
// for the same pair, which finds no key otherwise.
pv::Status FakePeer::processSenderKeyDistribution(const JID& group, const JID& from, pv::ByteView skdm) {
  auto lock = store::lockSignalLibrary();
  SenderKeyName n(group, from);
  sender_key_distribution_message* m = nullptr;
  int rc = sender_key_distribution_message_deserialize(&m, skdm.data(), skdm.size(), ctx());
  if (rc < 0) return pv::fail(libError("parse sender key distribution", rc));
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, impl_->store, ctx());
  rc = group_session_builder_process_session(b, &n.n, m);
  group_session_builder_free(b);
  SIGNAL_UNREF(m);
  if (rc < 0) return pv::fail(libError("process sender key distribution", rc));
  return {};
}

pv::Result<pv::Bytes> FakePeer::groupDecrypt(const JID& group, const JID& from, pv::ByteView data, bool padded) {
  signal_buffer* plain = nullptr;
  int rc;
  {
    auto lock = store::lockSignalLibrary();
    SenderKeyName n(group, from);
    sender_key_message* m = nullptr;
    rc = sender_key_message_deserialize(&m, data.data(), data.size(), ctx());
    // The cipher is created only for a message that parsed, so a parse error goes straight to the
    // release and the error return.
    if (rc >= 0) {
      group_cipher* c = nullptr;
      group_cipher_create(&c, impl_->store, &n.n, ctx());
      rc = group_cipher_decrypt(c, m, nullptr, &plain);
      group_cipher_free(c);
    }
    SIGNAL_UNREF(m);
  }
  if (rc < 0) return pv::fail(libError("group decrypt", rc));
  pv::Bytes out = take(plain);
  return padded ? unpadPlaintext(out) : pv::Result<pv::Bytes>(std::move(out));
}

// Decrypts what the client addressed to this peer: enc nodes directly under the stanza, plus those
// in the participants entry for its own JID. A stanza without any gives an empty list and no
// error. The first part that fails ends the call, though parts decrypted before it have already
// moved their sessions on.
pv::Result<std::vector<DecryptedPart>> FakePeer::decryptStanza(const Node& stanza, const JID& from) {
  std::vector<const Node*> encs;
  for (const Node& c : stanza.GetChildren()) {
    if (c.Tag == "enc") encs.push_back(&c);
    if (c.Tag != "participants") continue;
    for (const Node& to : c.GetChildren()) {
      auto [j, ok] = to.AttrGetter().getJID("jid", true);
      // Other devices' entries are passed over, as this peer has no session that could read them.
      if (!ok || j != impl_->jid) continue;
      for (const Node& e : to.GetChildren()) {
        if (e.Tag == "enc") encs.push_back(&e);
      }
    }
  }
  // Pairwise parts first: they carry the sender key that the group part needs.
  std::stable_partition(encs.begin(), encs.end(), [](const Node* e) {
    const auto* t = e->Attrs ? e->Attrs->find("type") : nullptr;
    // A part without a type counts as pairwise and is then refused by decrypt. The stable
    // partition keeps the order within both groups.
    return !(t && std::holds_alternative<std::string>(*t) && std::get<std::string>(*t) == "skmsg");
  });
  // The stanza is seen as the client sent it, so "to" names the group. The value is used for
  // "skmsg" parts only.
  JID group = stanza.AttrGetter().OptionalJIDOrEmpty("to");
  std::vector<DecryptedPart> out;
  for (const Node* e : encs) {
    auto attrs = e->AttrGetter();
    std::string type = attrs.OptionalString("type");
    // Version "3" parts carry no padding; a missing version counts as padded.
    bool padded = attrs.OptionalString("v") != "3";
    const Blob* blob = std::get_if<Blob>(&e->Content);
    if (!blob) return pv::fail(pv::format("%s part without byte content", type));
    auto plain = type == "skmsg" ? groupDecrypt(group, from, blob->view(), padded) : decrypt(from, type, blob->view(), padded);
    if (!plain) return pv::fail(plain.error());
    if (padded) {
      WAWebProtobufsE2E::Message msg;
      // A plaintext that doesn't parse as a Message is no error here: it is returned as it is,
      // without looking for a sender key.
      if (msg.ParseFromArray(plain->data(), static_cast<int>(plain->size())) && msg.has_senderkeydistributionmessage()) {
        const auto& skdm = msg.senderkeydistributionmessage();
        auto g = ParseJID(skdm.groupid());
        // The group comes from the message, not from the stanza. If its id doesn't parse, the key
        // is skipped and a group part relying on it fails later.
        if (g) {
          const std::string& raw = skdm.axolotlsenderkeydistributionmessage();
          if (auto st = processSenderKeyDistribution(*g, from, pv::view(raw)); !st) return pv::fail(st.error());
        }
      }
    }
    // Parts that carried a sender key are returned too, in the order they were decrypted, which
    // may differ from the stanza's.
    out.push_back({type, std::move(*plain)});
  }
  return out;
}

// Appends n bytes of value n. With n = 0 it draws a length from 1 to 15: a random byte 0x3a gives
// 10, and 0x40, whose low four bits are 0, gives 15. At least one byte is thus added, which
// unpadPlaintext needs to find the length.
pv::Bytes padPlaintext(pv::ByteView plaintext, uint8_t n) {
  if (n == 0) {
    uint8_t b = 0;
    randomBytes(std::span<uint8_t>(&b, 1));
    n = b & 0x0f;
    if (n == 0) n = 15;
  }
  pv::Bytes out(plaintext.begin(), plaintext.end());
  // The first n is the count, the second the byte value.
  out.insert(out.end(), n, n);
  return out;
}

// Reads the padding length from the last byte and requires that many equal bytes: "hi" followed by
// 3, 3, 3 gives "hi" back. A last byte of 0 removes nothing.
pv::Result<pv::Bytes> unpadPlaintext(pv::ByteView p) {
  if (p.empty()) return pv::fail("plaintext is empty");
  uint8_t b = p.back();
  // Has to come before the loop, whose start p.size() - b would wrap around for a length greater
  // than the input.
  if (b > p.size()) return pv::fail("plaintext doesn't have expected padding");
  for (size_t i = p.size() - b; i < p.size(); ++i) {
    if (p[i] != b) return pv::fail("plaintext doesn't have expected padding");
  }
  return pv::Bytes(p.begin(), p.end() - b);
}

}  // namespace tandri::testing
