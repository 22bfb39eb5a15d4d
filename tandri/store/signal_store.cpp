/*
 * Implements the storage callbacks that libsignal-protocol-c calls while it encrypts or decrypts,
 * and ties them to one device and one call's context. The constructor registers the callbacks with
 * the store object itself as user data, and each callback recovers that object through self().
 * Session and sender-key records are turned from the library's protobuf bytes into JSON on the way
 * to storage and back on the way out, while sessions held in the context's cache stay in protobuf
 * form. A failing store operation goes through fail(), which keeps the detailed error for the
 * caller and hands the library just a numeric code.
 */
#include "tandri/store/signal_store.hpp"

#include <signal/curve.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <cstdlib>
#include <cstring>

#include "common/format.hpp"
#include "tandri/store/session_cache.hpp"
#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_record_json.hpp"

namespace tandri::store {
namespace {

// Type byte that precedes the 32 key bytes in the library's serialised public keys. Device key
// pairs are stored without it, so it is added when keys go to the library and stripped when they
// come back.
constexpr uint8_t kDjbType = 5;

// The cast is valid only because the constructor registers a SignalStore pointer as user data for
// each callback table.
SignalStore& self(void* p) { return *static_cast<SignalStore*>(p); }

std::string addressText(const signal_protocol_address* a) { return signalAddressText(a->name, a->name_len, a->device_id); }

// Copies the bytes into a new library buffer, so the source may go away afterwards. Null means the
// allocation failed.
signal_buffer* buffer(pv::ByteView b) { return signal_buffer_create(b.data(), b.size()); }

// The 32 key bytes of a serialised Curve25519 public key (type byte first).
bool rawPublicKey(const uint8_t* data, size_t len, Key32* out) {
  // The length is tested first, so data[0] is not read for an empty key. A 33-byte key with type
  // byte 5 shrinks to 32 and passes; with another type byte the length stays 33 and is refused
  // below. A key that is already 32 bytes is taken as it is.
  if (len == 33 && data[0] == kDjbType) {
    data++;
    len--;
  }
  if (len != 32) return false;
  std::memcpy(out->data(), data, 32);
  return true;
}

// A library key pair from a stored pair. The caller unrefs it.
ec_key_pair* libraryKeyPair(const KeyPair& kp) {
  // The library decodes public keys only in their 33-byte form, so the type byte is put back
  // before the stored 32 bytes.
  uint8_t pub[33];
  pub[0] = kDjbType;
  std::memcpy(pub + 1, kp.Pub.data(), 32);
  // All three start null so that the cleanup below works on each path, including a failed first
  // decode. A null pair is the sign of failure.
  ec_public_key* p = nullptr;
  ec_private_key* q = nullptr;
  ec_key_pair* pair = nullptr;
  if (curve_decode_point(&p, pub, sizeof pub, signalContext()) == 0 &&
      curve_decode_private_point(&q, kp.Priv.data(), kp.Priv.size(), signalContext()) == 0) {
    ec_key_pair_create(&pair, p, q);
  }
  // The pair holds its own references to both keys, so the local ones are dropped whether or not
  // it was made.
  SIGNAL_UNREF(p);
  SIGNAL_UNREF(q);
  return pair;
}

// Passes ownership of the serialised record to the library through out. On a null buffer, out is
// left untouched.
int putSerialized(signal_buffer** out, signal_buffer* serialized) {
  if (!serialized) return SG_ERR_NOMEM;
  *out = serialized;
  return SG_SUCCESS;
}

// ---- sessions --------------------------------------------------------------------------------

int LoadSession(signal_buffer** record, signal_buffer**, const signal_protocol_address* a, void* p) {
  // Returns 1 when a record was loaded, 0 when there is none and a negative code on failure, as
  // the library expects. The second buffer, for application data, is left unset.
  auto& s = self(p);
  const std::string addr = addressText(a);
  if (auto cache = sessionCacheOf(s.context())) {
    if (auto cached = cache->find(addr)) {
      // An empty cache entry means the session is known not to exist, so storage is not asked
      // again. An address the cache has no entry for falls through to storage.
      if (cached->empty()) return 0;
      *record = buffer(*cached);
      // Cached bytes are already in the library's form, because StoreSession caches them
      // unconverted; running them through the JSON reader would fail.
      return *record ? 1 : SG_ERR_NOMEM;
    }
  }
  auto stored = s.device().Sessions->GetSession(s.context(), addr);
  if (!stored) return s.fail(pv::errorf("failed to load session with %s: %w", addr, stored.error()));
  if (stored->empty()) return 0;
  auto bytes = sessionRecordFromJSON(pv::text(*stored));
  if (!bytes) return s.fail(pv::errorf("failed to deserialize session with %s: %w", addr, bytes.error()));
  *record = buffer(*bytes);
  return *record ? 1 : SG_ERR_NOMEM;
}

int StoreSession(const signal_protocol_address* a, uint8_t* record, size_t len, uint8_t*, size_t, void* p) {
  auto& s = self(p);
  // Checked before both the cache and storage, so a discarded session reaches neither. Success is
  // reported so that the library's operation carries on.
  if (s.sessionless()) return SG_SUCCESS;
  const std::string addr = addressText(a);
  pv::ByteView bytes(record, len);
  if (auto cache = sessionCacheOf(s.context())) {
    // With a cache, the record stops here as protobuf bytes; the JSON conversion below is only for
    // direct writes to storage.
    cache->store(addr, bytes);
    return SG_SUCCESS;
  }
  auto json = sessionRecordToJSON(bytes);
  if (!json) return s.fail(pv::errorf("failed to store session with %s: %w", addr, json.error()));
  if (auto st = s.device().Sessions->PutSession(s.context(), addr, pv::view(*json)); !st) {
    return s.fail(pv::errorf("failed to store session with %s: %w", addr, st.error()));
  }
  return SG_SUCCESS;
}

// Always from storage: a session only in the cache does not count until it is written.
int ContainsSession(const signal_protocol_address* a, void* p) {
  auto& s = self(p);
  const std::string addr = addressText(a);
  auto has = s.device().Sessions->HasSession(s.context(), addr);
  if (!has) return s.fail(pv::errorf("failed to check if store has session for %s: %w", addr, has.error()));
  return *has ? 1 : 0;
}

// Refused with an error rather than ignored, so a caller relying on the deletion finds out through
// lastError().
int DeleteSession(const signal_protocol_address*, void* p) {
  return self(p).fail(pv::Error::make("deleting sessions through the Signal store is not supported"));
}

int DeleteAllSessions(const char*, size_t, void* p) {
  return self(p).fail(pv::Error::make("deleting sessions through the Signal store is not supported"));
}

// ---- pre-keys --------------------------------------------------------------------------------

int LoadPreKey(signal_buffer** record, uint32_t id, void* p) {
  auto& s = self(p);
  auto pk = s.device().PreKeys->GetPreKey(s.context(), id);
  if (!pk) return s.fail(pv::errorf("failed to load prekey %d: %w", id, pk.error()));
  // An unknown id gets its own code, apart from a storage failure, and leaves lastError() as it
  // was.
  if (!*pk) return SG_ERR_INVALID_KEY_ID;
  // The library wants a serialised pre-key record, not a bare key pair, so one is built from the
  // stored keys, serialised and dropped again.
  ec_key_pair* pair = libraryKeyPair(**pk);
  if (!pair) return SG_ERR_NOMEM;
  session_pre_key* rec = nullptr;
  signal_buffer* out = nullptr;
  int rc = session_pre_key_create(&rec, id, pair);
  if (rc == 0) rc = session_pre_key_serialize(&out, rec);
  // The record holds its own reference to the pair, so both are released here on success and
  // failure alike; the serialised bytes in out are independent of them.
  SIGNAL_UNREF(rec);
  SIGNAL_UNREF(pair);
  return rc == 0 ? putSerialized(record, out) : rc;
}

int storePreKey(uint32_t, uint8_t*, size_t, void* p) {
  return self(p).fail(pv::Error::make("storing pre-keys through the Signal store is not supported"));
}

int containsPreKey(uint32_t id, void* p) {
  auto& s = self(p);
  auto pk = s.device().PreKeys->GetPreKey(s.context(), id);
  if (!pk) return s.fail(pv::errorf("failed to load prekey %d: %w", id, pk.error()));
  return *pk ? 1 : 0;
}

int RemovePreKey(uint32_t id, void* p) {
  auto& s = self(p);
  if (auto st = s.device().PreKeys->RemovePreKey(s.context(), id); !st) {
    return s.fail(pv::errorf("failed to remove prekey %d: %w", id, st.error()));
  }
  return SG_SUCCESS;
}

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* p) {
  const Device& d = self(p).device();
  // The device carries a single signed pre-key, so any other id is unknown. The signature is
  // optional and is dereferenced below, so its absence must be ruled out here.
  if (id != d.SignedPreKey.KeyID || !d.SignedPreKey.Signature) return SG_ERR_INVALID_KEY_ID;
  ec_key_pair* pair = libraryKeyPair(d.SignedPreKey);
  if (!pair) return SG_ERR_NOMEM;
  session_signed_pre_key* rec = nullptr;
  signal_buffer* out = nullptr;
  const auto& sig = *d.SignedPreKey.Signature;
  // The third argument is the record's timestamp, given as 0.
  int rc = session_signed_pre_key_create(&rec, id, 0, pair, sig.data(), sig.size());
  if (rc == 0) rc = session_signed_pre_key_serialize(&out, rec);
  SIGNAL_UNREF(rec);
  SIGNAL_UNREF(pair);
  return rc == 0 ? putSerialized(record, out) : rc;
}

int storeSignedPreKey(uint32_t, uint8_t*, size_t, void* p) {
  return self(p).fail(pv::Error::make("storing signed pre-keys through the Signal store is not supported"));
}

int containsSignedPreKey(uint32_t id, void* p) { return id == self(p).device().SignedPreKey.KeyID ? 1 : 0; }

int removeSignedPreKey(uint32_t, void* p) {
  return self(p).fail(pv::Error::make("removing signed pre-keys through the Signal store is not supported"));
}

// ---- identities ------------------------------------------------------------------------------

int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* p) {
  const Device& d = self(p).device();
  // The public half gets its type byte back, making 33 bytes, while the private half goes out as
  // stored.
  uint8_t serialized[33];
  serialized[0] = kDjbType;
  std::memcpy(serialized + 1, d.IdentityKey.Pub.data(), 32);
  *pub = signal_buffer_create(serialized, sizeof serialized);
  *priv = signal_buffer_create(d.IdentityKey.Priv.data(), d.IdentityKey.Priv.size());
  return *pub && *priv ? SG_SUCCESS : SG_ERR_NOMEM;
}

int GetLocalRegistrationID(void* p, uint32_t* id) {
  *id = self(p).device().RegistrationID;
  return SG_SUCCESS;
}

int SaveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* p) {
  auto& s = self(p);
  const std::string addr = addressText(a);
  Key32 raw;
  if (!key) return SG_SUCCESS;  // the library's "forget" call; identities are deleted by their own store
  // Identities are stored as 32 raw bytes, so the type byte is stripped first. The null check
  // above has to come before this, since rawPublicKey reads through the pointer.
  if (!rawPublicKey(key, len, &raw)) return s.fail(pv::Error::make(pv::format("failed to save identity of %s: invalid key", addr)));
  if (auto st = s.device().Identities->PutIdentity(s.context(), addr, raw); !st) {
    return s.fail(pv::errorf("failed to save identity of %s: %w", addr, st.error()));
  }
  return SG_SUCCESS;
}

// Returns 1 for trusted, 0 for untrusted and a negative code when the question could not be
// answered. A malformed key counts as an error, not as untrusted.
int IsTrustedIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* p) {
  auto& s = self(p);
  const std::string addr = addressText(a);
  Key32 raw;
  if (!rawPublicKey(key, len, &raw)) {
    return s.fail(pv::Error::make(pv::format("failed to check if %s's identity is trusted: invalid key", addr)));
  }
  auto trusted = s.device().Identities->IsTrustedIdentity(s.context(), addr, raw);
  if (!trusted) return s.fail(pv::errorf("failed to check if %s's identity is trusted: %w", addr, trusted.error()));
  return *trusted ? 1 : 0;
}

// ---- sender keys -----------------------------------------------------------------------------

int StoreSenderKey(const signal_protocol_sender_key_name* n, uint8_t* record, size_t len, uint8_t*, size_t, void* p) {
  // Sender keys have no cache here: each store converts to JSON and writes through the call's
  // context at once, even when sessions are being cached.
  auto& s = self(p);
  const std::string group(n->group_id, n->group_id_len), sender = addressText(&n->sender);
  auto json = senderKeyRecordToJSON(pv::ByteView(record, len));
  if (!json) return s.fail(pv::errorf("failed to store sender key from %s for %s: %w", sender, group, json.error()));
  if (auto st = s.device().SenderKeys->PutSenderKey(s.context(), group, sender, pv::view(*json)); !st) {
    return s.fail(pv::errorf("failed to store sender key from %s for %s: %w", sender, group, st.error()));
  }
  return SG_SUCCESS;
}

int LoadSenderKey(signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name* n, void* p) {
  auto& s = self(p);
  const std::string group(n->group_id, n->group_id_len), sender = addressText(&n->sender);
  auto stored = s.device().SenderKeys->GetSenderKey(s.context(), group, sender);
  if (!stored) return s.fail(pv::errorf("failed to load sender key from %s for %s: %w", sender, group, stored.error()));
  if (stored->empty()) return 0;  // the library starts a new, empty record
  auto bytes = senderKeyRecordFromJSON(pv::text(*stored));
  if (!bytes) {
    return s.fail(pv::errorf("failed to deserialize sender key from %s for %s: %w", sender, group, bytes.error()));
  }
  *record = buffer(*bytes);
  return *record ? 1 : SG_ERR_NOMEM;
}

}  // namespace

// The length is passed because the library's name need not end in a null byte. Name "123" with
// device 2 gives "123:2"; stored sessions, identities and sender keys are looked up by this text,
// so changing the format would orphan them.
std::string signalAddressText(const char* name, size_t nameLen, int32_t deviceID) {
  return pv::format("%s:%d", std::string_view(name, nameLen), deviceID);
}

SignalStore::SignalStore(Device& device, Context ctx) : device_(device), ctx_(std::move(ctx)) {
  // A constructor has no result to report failure through, and the store is useless without its
  // library context.
  if (signal_protocol_store_context_create(&store_, signalContext()) != 0) std::abort();
  // These tables are filled by position, so the order must match the library's structs. Null
  // entries are optional callbacks that are not provided, and the last field is the user data that
  // self() casts back. The library copies each table, so locals are enough, but it keeps the
  // pointer to this object, which therefore must not move; copying is deleted in the class.
  signal_protocol_session_store ss = {LoadSession,  nullptr,         StoreSession, ContainsSession,
                                      DeleteSession, DeleteAllSessions, nullptr,      this};
  signal_protocol_pre_key_store pk = {LoadPreKey, storePreKey, containsPreKey, RemovePreKey, nullptr, this};
  signal_protocol_signed_pre_key_store spk = {LoadSignedPreKey, storeSignedPreKey, containsSignedPreKey,
                                              removeSignedPreKey, nullptr, this};
  signal_protocol_identity_key_store ik = {GetIdentityKeyPair, GetLocalRegistrationID, SaveIdentity, IsTrustedIdentity,
                                           nullptr, this};
  signal_protocol_sender_key_store sk = {StoreSenderKey, LoadSenderKey, nullptr, this};
  signal_protocol_store_context_set_session_store(store_, &ss);
  signal_protocol_store_context_set_pre_key_store(store_, &pk);
  signal_protocol_store_context_set_signed_pre_key_store(store_, &spk);
  signal_protocol_store_context_set_identity_key_store(store_, &ik);
  signal_protocol_store_context_set_sender_key_store(store_, &sk);
}

SignalStore::~SignalStore() { signal_protocol_store_context_destroy(store_); }

// The returned code is negative, so it cannot be mistaken for the 0 and 1 answers of the load and
// contains callbacks. A later failure replaces the earlier error.
int SignalStore::fail(pv::Error err) {
  lastError_ = std::move(err);
  return SG_ERR_UNKNOWN;
}

}  // namespace tandri::store
