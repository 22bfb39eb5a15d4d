// A Signal peer for tests: libsignal-protocol-c over a plain in-memory store, independent of the
// device store, so that conversations with the device check the adapter against the library alone.
#pragma once

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <map>
#include <stdexcept>
#include <string>

#include "common/bytes.hpp"
#include "tandri/store/signal_context.hpp"

namespace tandri::store::testing {

// The library reports errors as negative numbers, while 0 and positive results such as "found"
// pass. A result of -1003 from decrypt throws "decrypt failed: -1003".
inline void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

// Takes over the buffer: its bytes are copied out and it is freed, so b must not be null and must
// not be used afterwards. Call it only once the result code has been checked.
inline pv::Bytes take(signal_buffer* b) {
  pv::Bytes out(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
  signal_buffer_free(b);
  return out;
}

// The address points into `name`, which must outlive it.
inline signal_protocol_address address(const std::string& name, int32_t device) {
  return {name.c_str(), name.size(), device};
}
// A temporary string would die at the end of the statement and leave the address pointing at freed
// memory. This overload makes such a call, including one with a string literal, fail to compile.
signal_protocol_address address(std::string&& name, int32_t device) = delete;

// Keeps every record as serialised bytes in maps and lets the library reach them through the
// static callbacks below. Each callback gets this object as its user pointer, so the peer must
// stay at one address for as long as its store context lives. For a direct chat, call
// processBundle or decrypt a pre-key message first; for a group, call distribution before
// GroupEncrypt and processDistribution before groupDecrypt.
class SignalPeer {
 public:
  explicit SignalPeer(std::string name) : name_(std::move(name)) {
    signal_context* g = signalContext();
    check(signal_protocol_key_helper_generate_identity_key_pair(&identity_, g), "identity");
    // The 0 asks for the normal range of registration ids, not the extended one.
    check(signal_protocol_key_helper_generate_registration_id(&regID_, 0, g), "registration id");
    check(signal_protocol_store_context_create(&store_, g), "store");
    // The tables are filled by position, so the order must follow the library's struct. The null
    // entries are the lookup of a user's other devices, the deletion of all sessions and the
    // destroy hook, none of which this peer's own methods call for.
    signal_protocol_session_store ss = {LoadSession, nullptr, StoreSession, ContainsSession, deleteSession,
                                        nullptr, nullptr, this};
    signal_protocol_pre_key_store pk = {LoadPreKey, storePreKey, containsPreKey, removePreKey, nullptr, this};
    signal_protocol_signed_pre_key_store spk = {loadSigned, storeSigned, containsSigned, removeSigned, nullptr, this};
    signal_protocol_identity_key_store ik = {getIdentity, getRegID, SaveIdentity, isTrusted, nullptr, this};
    signal_protocol_sender_key_store sk = {StoreSenderKey, LoadSenderKey, nullptr, this};
    // The library copies each table, so these locals may go out of scope when the constructor
    // ends.
    signal_protocol_store_context_set_session_store(store_, &ss);
    signal_protocol_store_context_set_pre_key_store(store_, &pk);
    signal_protocol_store_context_set_signed_pre_key_store(store_, &spk);
    signal_protocol_store_context_set_identity_key_store(store_, &ik);
    signal_protocol_store_context_set_sender_key_store(store_, &sk);
  }
  ~SignalPeer() {
    signal_protocol_store_context_destroy(store_);
    SIGNAL_UNREF(identity_);
  }
  // A copy would free the same store and identity twice, and its callbacks would still reach the
  // first peer's maps.
  SignalPeer(const SignalPeer&) = delete;
  SignalPeer& operator=(const SignalPeer&) = delete;

  const std::string& name() const { return name_; }
  uint32_t registrationID() const { return regID_; }
  // This pointer and the one from store() are borrowed: the peer keeps ownership, and both end
  // with it.
  ratchet_identity_key_pair* identity() const { return identity_; }
  signal_protocol_store_context* store() const { return store_; }

  // A fresh bundle of this peer (new one-time pre-key and signed pre-key each call). Caller unrefs.
  session_pre_key_bundle* bundle(int32_t device = 0) {
    signal_context* g = signalContext();
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    // Makes a list of one key. The counter goes up with each call, so the first bundle carries
    // pre-key 1 and the next one pre-key 2.
    check(signal_protocol_key_helper_generate_pre_keys(&head, nextPreKey_++, 1, g), "pre keys");
    // Borrowed from the list, so the list may only be freed once the bundle has been built.
    session_pre_key* pre = signal_protocol_key_helper_key_list_element(head);
    session_signed_pre_key* spk = nullptr;
    check(signal_protocol_key_helper_generate_signed_pre_key(&spk, identity_, nextSigned_++, 0, g), "signed");
    // Both keys must be in the store before the bundle is handed out: a first message names them
    // by id, and decrypting it fails if they cannot be loaded.
    check(signal_protocol_pre_key_store_key(store_, pre), "store pre key");
    check(signal_protocol_signed_pre_key_store_key(store_, spk), "store signed");
    session_pre_key_bundle* b = nullptr;
    check(session_pre_key_bundle_create(&b, regID_, device, session_pre_key_get_id(pre),
                                        ec_key_pair_get_public(session_pre_key_get_key_pair(pre)),
                                        session_signed_pre_key_get_id(spk),
                                        ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)),
                                        session_signed_pre_key_get_signature(spk),
                                        session_signed_pre_key_get_signature_len(spk),
                                        ratchet_identity_key_pair_get_public(identity_)),
          "bundle");
    // The bundle holds its own references to the public keys and its own copy of the signature, so
    // the key objects can go now. Their private halves remain in the store as records.
    SIGNAL_UNREF(spk);
    signal_protocol_key_helper_key_list_free(head);
    return b;
  }

  // Starts a session with the peer from its bundle and saves it through StoreSession, after which
  // encrypt works for that name and device. The bundle still belongs to the caller.
  void processBundle(const std::string& peer, int32_t device, session_pre_key_bundle* b) {
    auto addr = address(peer, device);
    session_builder* builder = nullptr;
    check(session_builder_create(&builder, store_, &addr, signalContext()), "builder");
    int rc = session_builder_process_pre_key_bundle(builder, b);
    // The builder is released before check so that a throw does not leak it. The other methods
    // follow the same order.
    session_builder_free(builder);
    check(rc, "process bundle");
  }

  // Gives the message type (CIPHERTEXT_SIGNAL_TYPE or CIPHERTEXT_PREKEY_TYPE) and its bytes.
  std::pair<int, pv::Bytes> encrypt(const std::string& peer, int32_t device, std::string_view text) {
    // The cipher keeps a pointer to addr, so addr must live until the cipher is freed.
    auto addr = address(peer, device);
    session_cipher* c = nullptr;
    check(session_cipher_create(&c, store_, &addr, signalContext()), "cipher");
    ciphertext_message* m = nullptr;
    // Encrypting moves the sending chain forward and writes the session back, so the same text
    // gives different bytes each time. Until a reply has been decrypted, the messages of a session
    // begun from a bundle are of the pre-key type.
    int rc = session_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m);
    session_cipher_free(c);
    check(rc, "encrypt");
    // The serialised buffer belongs to the message, so its bytes are copied before the message is
    // unreferenced.
    signal_buffer* s = ciphertext_message_get_serialized(m);
    std::pair<int, pv::Bytes> out{ciphertext_message_get_type(m),
                                  pv::Bytes(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s))};
    SIGNAL_UNREF(m);
    return out;
  }

  // The type must be the one that encrypt gave: any value other than CIPHERTEXT_PREKEY_TYPE is
  // parsed as an ordinary message, which needs an existing session. A pre-key message can set up
  // the session itself and uses up the one-time pre-key it names.
  std::string decrypt(const std::string& peer, int32_t device, int type, const pv::Bytes& data) {
    auto addr = address(peer, device);
    session_cipher* c = nullptr;
    check(session_cipher_create(&c, store_, &addr, signalContext()), "cipher");
    signal_buffer* plain = nullptr;
    // Carries the first failure, from parsing or from decrypting, past the cleanup to the single
    // check below. The plaintext is taken only after that, as it is not set on failure.
    int rc;
    if (type == CIPHERTEXT_PREKEY_TYPE) {
      pre_key_signal_message* m = nullptr;
      rc = pre_key_signal_message_deserialize(&m, data.data(), data.size(), signalContext());
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(c, m, nullptr, &plain);
      SIGNAL_UNREF(m);
    } else {
      signal_message* m = nullptr;
      rc = signal_message_deserialize(&m, data.data(), data.size(), signalContext());
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(c, m, nullptr, &plain);
      SIGNAL_UNREF(m);
    }
    session_cipher_free(c);
    check(rc, "decrypt");
    auto b = take(plain);
    return std::string(b.begin(), b.end());
  }

  // Group: this peer's distribution message for a group, as sender `self`:0.
  pv::Bytes distribution(const std::string& group) {
    signal_protocol_sender_key_name n = {group.c_str(), group.size(), address(name_, 0)};
    group_session_builder* b = nullptr;
    check(group_session_builder_create(&b, store_, signalContext()), "group builder");
    sender_key_distribution_message* m = nullptr;
    // The first call creates the sender key and stores it, for example under "group|alice:0".
    // Later calls describe that same key at its current position, so a member who joins late
    // cannot read earlier messages.
    int rc = group_session_builder_create_session(b, &m, &n);
    group_session_builder_free(b);
    check(rc, "create group session");
    signal_buffer* s = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(m));
    pv::Bytes out(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
    SIGNAL_UNREF(m);
    return out;
  }

  // Needs a sender key for this group, which distribution creates; without one the library reports
  // an error and check throws. Every message moves the stored key one step on.
  pv::Bytes GroupEncrypt(const std::string& group, std::string_view text) {
    signal_protocol_sender_key_name n = {group.c_str(), group.size(), address(name_, 0)};
    group_cipher* c = nullptr;
    check(group_cipher_create(&c, store_, &n, signalContext()), "group cipher");
    ciphertext_message* m = nullptr;
    int rc = group_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m);
    group_cipher_free(c);
    check(rc, "group encrypt");
    signal_buffer* s = ciphertext_message_get_serialized(m);
    pv::Bytes out(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
    SIGNAL_UNREF(m);
    return out;
  }

  // Stores the sender's key under the group and sender with device 0, the same name that
  // groupDecrypt looks up. A different spelling of either would leave the messages unreadable.
  void processDistribution(const std::string& group, const std::string& sender, const pv::Bytes& data) {
    signal_protocol_sender_key_name n = {group.c_str(), group.size(), address(sender, 0)};
    sender_key_distribution_message* m = nullptr;
    check(sender_key_distribution_message_deserialize(&m, data.data(), data.size(), signalContext()), "parse skdm");
    group_session_builder* b = nullptr;
    check(group_session_builder_create(&b, store_, signalContext()), "group builder");
    int rc = group_session_builder_process_session(b, &n, m);
    group_session_builder_free(b);
    SIGNAL_UNREF(m);
    check(rc, "process skdm");
  }

  // Works only after processDistribution for the same group and sender. Message keys are used
  // once, so decrypting the same bytes a second time throws.
  std::string groupDecrypt(const std::string& group, const std::string& sender, const pv::Bytes& data) {
    signal_protocol_sender_key_name n = {group.c_str(), group.size(), address(sender, 0)};
    sender_key_message* m = nullptr;
    check(sender_key_message_deserialize(&m, data.data(), data.size(), signalContext()), "parse skmsg");
    group_cipher* c = nullptr;
    check(group_cipher_create(&c, store_, &n, signalContext()), "group cipher");
    signal_buffer* plain = nullptr;
    int rc = group_cipher_decrypt(c, m, nullptr, &plain);
    group_cipher_free(c);
    SIGNAL_UNREF(m);
    check(rc, "group decrypt");
    auto b = take(plain);
    return std::string(b.begin(), b.end());
  }

  // Public so that tests can look at the stored records or change them. A session is filed under
  // "name:device", such as "bob:2", and a sender key under "group|name:device".
  std::map<std::string, pv::Bytes> sessions, senderKeys;

 private:
  // The library takes plain C function pointers, so the callbacks are static and find their peer
  // through the user pointer set in the constructor.
  static SignalPeer* self(void* p) { return static_cast<SignalPeer*>(p); }
  static std::string key(const signal_protocol_address* a) {
    // Uses the given length, since the name in an address need not end in a zero byte.
    return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
  }
  static std::string key(const signal_protocol_sender_key_name* n) {
    return std::string(n->group_id, n->group_id_len) + "|" + key(&n->sender);
  }
  static int LoadSession(signal_buffer** rec, signal_buffer**, const signal_protocol_address* a, void* p) {
    auto it = self(p)->sessions.find(key(a));
    // Zero means "no session yet" and is not an error: the library then starts from an empty
    // record. The buffer made for a found record passes to the library, which frees it.
    if (it == self(p)->sessions.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  }
  static int StoreSession(const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* p) {
    // The bytes belong to the library and are valid only during the call, so they are copied; an
    // older record for the address is replaced.
    self(p)->sessions[key(a)] = pv::Bytes(r, r + n);
    return 0;
  }
  static int ContainsSession(const signal_protocol_address* a, void* p) { return self(p)->sessions.count(key(a)) ? 1 : 0; }
  static int deleteSession(const signal_protocol_address* a, void* p) { return self(p)->sessions.erase(key(a)) ? 1 : 0; }
  static int loadFrom(std::map<uint32_t, pv::Bytes>& m, signal_buffer** rec, uint32_t id) {
    auto it = m.find(id);
    // Unlike LoadSession, a missing key must be an error code here, because 0 already means
    // success for pre-keys.
    if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return SG_SUCCESS;
  }
  static int LoadPreKey(signal_buffer** rec, uint32_t id, void* p) { return loadFrom(self(p)->preKeys_, rec, id); }
  static int storePreKey(uint32_t id, uint8_t* r, size_t n, void* p) { self(p)->preKeys_[id] = pv::Bytes(r, r + n); return 0; }
  static int containsPreKey(uint32_t id, void* p) { return self(p)->preKeys_.count(id) ? 1 : 0; }
  // Called once a pre-key message has been decrypted, so that the one-time key cannot start a
  // second session. Removing an absent id also counts as success.
  static int removePreKey(uint32_t id, void* p) { self(p)->preKeys_.erase(id); return 0; }
  static int loadSigned(signal_buffer** rec, uint32_t id, void* p) { return loadFrom(self(p)->signed_, rec, id); }
  static int storeSigned(uint32_t id, uint8_t* r, size_t n, void* p) { self(p)->signed_[id] = pv::Bytes(r, r + n); return 0; }
  static int containsSigned(uint32_t id, void* p) { return self(p)->signed_.count(id) ? 1 : 0; }
  static int removeSigned(uint32_t id, void* p) { self(p)->signed_.erase(id); return 0; }
  // Hands out newly serialised copies on each call, which the library then owns; the key pair
  // itself stays with the peer.
  static int getIdentity(signal_buffer** pub, signal_buffer** priv, void* p) {
    check(ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(self(p)->identity_)), "pub");
    check(ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(self(p)->identity_)), "priv");
    return 0;
  }
  // The user pointer comes first in this callback, not last as in the others.
  static int getRegID(void* p, uint32_t* id) { *id = self(p)->regID_; return 0; }
  // Identities are neither remembered nor compared, and isTrusted accepts each one, so a changed
  // identity key never makes this peer refuse a conversation.
  static int SaveIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; }
  static int isTrusted(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }
  static int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* r, size_t len, uint8_t*, size_t, void* p) {
    self(p)->senderKeys[key(n)] = pv::Bytes(r, r + len);
    return 0;
  }
  static int LoadSenderKey(signal_buffer** rec, signal_buffer**, const signal_protocol_sender_key_name* n, void* p) {
    auto it = self(p)->senderKeys.find(key(n));
    // Zero tells the library that there is no sender key yet, which is how distribution knows to
    // create one.
    if (it == self(p)->senderKeys.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  }

  // Group addresses point straight into this string, so it must not change while a call is using
  // them.
  std::string name_;
  ratchet_identity_key_pair* identity_ = nullptr;
  uint32_t regID_ = 0;
  signal_protocol_store_context* store_ = nullptr;
  std::map<uint32_t, pv::Bytes> preKeys_, signed_;
  // Separate counters, because one-time and signed pre-keys live in separate maps and may share an
  // id.
  uint32_t nextPreKey_ = 1, nextSigned_ = 1;
};

}  // namespace tandri::store::testing
