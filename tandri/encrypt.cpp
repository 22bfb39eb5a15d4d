/*
 * Turns one outgoing plaintext into a list of encrypted parts, one per recipient device, through
 * libsignal's C API. encryptMessageForDevices picks the address each session is stored under,
 * loads sessions into a cached context, fetches prekey bundles for devices without one, and hands
 * each device to encryptMessageForDeviceAndWrap, which calls encryptMessageForDevice and adds the
 * addressed wrapper. The cached context is the state they share: encryption reads and advances
 * sessions through it, and they reach the store in one write at the end. Hence the order prefetch,
 * encrypt, write back, all under the library lock except for the bundle query.
 */
#include "tandri/encrypt.hpp"

#include "tandri/recv_internal.hpp"

#include "common/format.hpp"
#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_store.hpp"

#include <signal/curve.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

namespace tandri {

namespace {

// Owns one reference of a libsignal object.
template <class T>
struct Ref {
  // Taken over, not counted up: the destructor gives back exactly one reference. A copied Ref
  // would give it back twice, so use it as a local and pass on only `p`.
  T* p = nullptr;
  ~Ref() {
    if (p) SIGNAL_UNREF(p);
  }
};

// An error recorded by the store goes first, because the library's return code alone would lose
// its cause. Otherwise the code is put into the text: "encrypt" with -1001 gives "encrypt: signal
// error -1001".
pv::Error libError(const store::SignalStore& st, const char* what, int rc) {
  if (st.lastError()) return pv::errorf("%s: %w", what, st.lastError());
  return pv::Error::make(pv::format("%s: signal error %d", what, rc));
}

// On success the caller owns one reference to the key and must release it. The buffer is 1 type
// byte plus 32 key bytes, 33 in all.
pv::Result<ec_public_key*> decodeKey(const Key32& k) {
  uint8_t buf[33];
  buf[0] = 0x05;  // the library's key-type byte of a Curve25519 public key
  std::copy(k.begin(), k.end(), buf + 1);
  ec_public_key* out = nullptr;
  if (int rc = curve_decode_point(&out, buf, sizeof buf, store::signalContext()); rc < 0)
    return pv::fail(pv::format("invalid public key in bundle: signal error %d", rc));
  return out;
}

// rc of session_builder_process_pre_key_bundle (a library code below 0 on failure).
int processBundle(store::SignalStore& st, const signal_protocol_address& addr, const PreKeyBundle& b, pv::Error& err) {
  // Declared ahead of the decoding so that every later return releases the keys already adopted.
  Ref<ec_public_key> pre, spk, identity;
  auto sp = decodeKey(b.SignedPreKeyPublic);
  auto id = decodeKey(b.IdentityKey);
  if (!sp || !id) {
    // Neither result has been put into a Ref yet, so the one that did decode must be released by
    // hand. If both are bad, the signed prekey's error is reported.
    if (sp) SIGNAL_UNREF(*sp);
    if (id) SIGNAL_UNREF(*id);
    err = !sp ? sp.error() : id.error();
    return SG_ERR_INVALID_KEY;
  }
  spk.p = *sp;
  identity.p = *id;
  // The one-time prekey is optional. Without it `pre.p` stays null and the bundle below is created
  // with prekey id 0.
  if (b.PreKeyPublic) {
    auto p = decodeKey(*b.PreKeyPublic);
    if (!p) {
      err = p.error();
      return SG_ERR_INVALID_KEY;
    }
    pre.p = *p;
  }
  Ref<session_pre_key_bundle> bundle;
  int rc = session_pre_key_bundle_create(&bundle.p, b.RegistrationID, static_cast<int>(b.DeviceID),
                                         b.PreKeyID.value_or(0), pre.p, b.SignedPreKeyID, spk.p,
                                         b.SignedPreKeySignature.data(), b.SignedPreKeySignature.size(), identity.p);
  if (rc < 0) {
    err = pv::Error::make(pv::format("signal error %d", rc));
    return rc;
  }
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, st.get(), &addr, store::signalContext());
  if (rc >= 0) {
    // Checks the signed prekey's signature and whether the identity is trusted, then stores the
    // new session through `st`. The builder only borrows `st` and `addr`.
    rc = session_builder_process_pre_key_bundle(builder, bundle.p);
    session_builder_free(builder);
  }
  if (rc < 0) err = st.lastError() ? st.lastError() : pv::Error::make(pv::format("signal error %d", rc));
  return rc;
}

}  // namespace

pv::Result<EncryptedNode> encryptMessageForDevice(Client& cli, const Context& ctx, const pv::Bytes& plaintext,
                                                  const JID& to, const PreKeyBundle* bundle, const AttrMap* encAttrs,
                                                  const std::map<std::string, bool>* existingSessions) {
  // `addr` points into the characters of `sa.Name`, so `sa` must live as long as `addr` is in use.
  SignalAddress sa = to.signalAddress();
  signal_protocol_address addr{sa.Name.c_str(), sa.Name.size(), static_cast<int32_t>(sa.DeviceID)};
  std::string addrText = sa.toString();
  store::SignalStore st(*cli.Store, ctx);
  if (bundle) {
    cli.Log->Debugf("Processing prekey bundle for %s", to);
    pv::Error err;
    int rc = processBundle(st, addr, *bundle, err);
    // Only an untrusted identity is retried, and only once: the stored identity is cleared and the
    // same bundle processed again. A second failure of whatever kind ends in the check after this
    // block.
    if (rc == SG_ERR_UNTRUSTED_IDENTITY && cli.AutoTrustIdentity) {
      cli.Log->Warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                     err, to);
      if (auto c = clearUntrustedIdentity(cli, ctx, to); !c)
        return pv::fail(pv::errorf("failed to clear untrusted identity: %w", c.error()));
      err = {};
      rc = processBundle(st, addr, *bundle, err);
    }
    if (rc < 0) return pv::fail(pv::errorf("failed to process prekey bundle: %w", err));
  } else {
    bool has = false;
    auto it = existingSessions ? existingSessions->find(addrText) : decltype(existingSessions->end()){};
    // An entry in the map decides, even when it says false; the store is asked only for an address
    // the map lacks. The null test comes first because `it` is not comparable without a map.
    if (existingSessions && it != existingSessions->end()) {
      has = it->second;
    } else {
      auto c = cli.Store->Sessions->HasSession(ctx, addrText);
      if (!c) return pv::fail(pv::errorf("failed to check if store has session for %s: %w", addrText, c.error()));
      has = *c;
    }
    if (!has) return pv::fail(pv::errorf("%w with %s", ErrNoSession, addrText));
  }
  pv::Bytes padded = padMessage(plaintext);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, st.get(), &addr, store::signalContext());
  Ref<ciphertext_message> msg;
  if (rc >= 0) {
    // Advances the session as well as encrypting, and the new state goes to the store behind `st`.
    // With a cached context it still has to be written back by the caller.
    rc = session_cipher_encrypt(cipher, padded.data(), padded.size(), &msg.p);
    session_cipher_free(cipher);
  }
  if (rc < 0) return pv::fail(pv::errorf("cipher encryption failed: %w", libError(st, "encrypt", rc)));
  // Borrowed from `msg`, so its bytes are copied into the node while `msg` is alive.
  signal_buffer* ser = ciphertext_message_get_serialized(msg.p);
  // The library produces the prekey type until the other side has answered on the session, so it
  // can appear without a bundle in this call.
  bool pkmsg = ciphertext_message_get_type(msg.p) == CIPHERTEXT_PREKEY_TYPE;
  AttrMap attrs{{"v", "2"}, {"type", pkmsg ? "pkmsg" : "msg"}};
  if (encAttrs)
    for (const auto& [k, v] : *encAttrs) attrs.set(k, v);
  EncryptedNode out;
  out.node = Node{"enc", std::move(attrs),
                  Blob(pv::Bytes(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser)))};
  // Read back from the finished attributes, not from `pkmsg`, so that the caller's extra
  // attributes are taken into account. A type that is not a string counts as no match.
  const AttrValue* type = out.node.Attrs->find("type");
  const auto* t = type ? std::get_if<std::string>(type) : nullptr;
  out.includeIdentity = t && *t == "pkmsg" && !cli.Messenger;
  return out;
}

pv::Result<EncryptedNode> encryptMessageForDeviceAndWrap(Client& cli, const Context& ctx, const pv::Bytes& plaintext,
                                                         const JID& wireIdentity, const JID& encryptionIdentity,
                                                         const PreKeyBundle* bundle, const AttrMap& encAttrs,
                                                         const std::map<std::string, bool>* existingSessions) {
  auto enc = encryptMessageForDevice(cli, ctx, plaintext, encryptionIdentity, bundle, &encAttrs, existingSessions);
  // Failures pass through unchanged; on success `includeIdentity` survives because only the node
  // is replaced.
  if (!enc) return enc;
  enc->node = Node{"to", AttrMap{{"jid", wireIdentity}}, NodeList{std::move(enc->node)}};
  return enc;
}

pv::Result<EncryptedParts> encryptMessageForDevices(Client& cli, const Context& ctx, const std::vector<JID>& devices,
                                                    const std::string& id, const pv::Bytes& msgPlaintext,
                                                    const std::optional<pv::Bytes>& dsmPlaintext,
                                                    const AttrMap& encAttrs) {
  JID ownID = store::GetJID(cli.Store.get());
  JID ownLID = store::GetLID(cli.Store.get());
  std::vector<JID> pns;
  for (const JID& d : devices)
    if (d.Server == DefaultUserServer) pns.push_back(d);
  std::unordered_map<JID, JID> lids;
  if (!pns.empty() && cli.Store->LIDs) {
    auto found = cli.Store->LIDs->GetManyLIDsForPNs(ctx, pns);
    if (found.Err) return pv::fail(pv::errorf("failed to fetch LID mappings: %w", found.Err));
    lids = std::move(found.LIDs);
  }
  // `wire` goes into "jid" and is the key for bundles; `enc` names the session; `addr` is the text
  // form of `enc` and the key for cached sessions.
  struct Target {
    JID wire, enc;
    std::string addr;
  };
  std::vector<Target> targets;
  std::vector<std::string> addrs;
  for (const JID& d : devices) {
    if (d == ownID || d == ownLID) continue;
    JID enc = d;
    // A failed move is only logged. The LID is used regardless, so a session left under the phone
    // number is not found and a bundle is fetched instead.
    if (auto it = lids.find(d); it != lids.end() && !it->second.isEmpty()) {
      // Client::migrateSessionStore is the receiving road's private form of the same call.
      if (auto st = cli.Store->Sessions->MigratePNToLID(ctx, d, it->second); !st)
        cli.Log->Errorf("Failed to migrate signal store from %s to %s: %v", d, it->second, st.error());
      enc = it->second;
    }
    Target t{d, enc, enc.signalAddress().toString()};
    addrs.push_back(t.addr);
    targets.push_back(std::move(t));
  }
  // The library lock is held from the prefetch to the write-back, so a decryption on another
  // thread (which takes it too) cannot advance a cached session that the write-back would then
  // overwrite. The bundle query waits on the network without it; the sessions are read again
  // afterwards.
  auto libLock = store::lockSignalLibrary();
  std::map<std::string, bool> existing;
  Context encCtx = ctx;
  // Replaces both `existing` and `encCtx`. Running it twice loses nothing, since no session is
  // advanced before the second run.
  auto prefetch = [&]() -> pv::Status {
    if (addrs.empty()) return {};
    auto cached = cli.Store->WithCachedSessions(ctx, addrs);
    if (!cached) return pv::fail(pv::errorf("failed to prefetch sessions: %w", cached.error()));
    existing = std::move(cached->found);
    encCtx = cached->ctx;
    return {};
  };
  if (auto st = prefetch(); !st) return pv::fail(st.error());
  std::vector<JID> missing;
  for (const Target& t : targets) {
    // An absent entry and a false one both mean that a bundle is needed.
    auto it = existing.find(t.addr);
    if (it == existing.end() || !it->second) missing.push_back(t.wire);
  }
  std::optional<PreKeyBundles> bundles;
  if (!missing.empty()) {
    libLock.unlock();
    bundles = cli.fetchPreKeysNoError(ctx, missing);
    libLock.lock();
    if (auto st = prefetch(); !st) return pv::fail(st.error());
  }
  EncryptedParts out;
  std::string ownUser = ownID.User, ownLIDUser = ownLID.User;
  for (const Target& t : targets) {
    // Compares the user part only, so it catches the account's other devices under either address.
    // The empty test keeps an account without a LID from matching an empty user.
    bool own = t.wire.User == ownUser || (!ownLIDUser.empty() && t.wire.User == ownLIDUser);
    const pv::Bytes& plain = dsmPlaintext && own ? *dsmPlaintext : msgPlaintext;
    // A fetched bundle is used even if the second prefetch now finds a session. With neither,
    // encryption fails with ErrNoSession and the device is left out.
    const PreKeyBundle* bundle = nullptr;
    if (bundles)
      if (auto it = bundles->find(t.wire); it != bundles->end()) bundle = &it->second;
    auto enc = encryptMessageForDeviceAndWrap(cli, encCtx, plain, t.wire, t.enc, bundle, encAttrs, &existing);
    if (!enc) {
      cli.Log->Warnf("Failed to encrypt %s for %s: %v", id, t.wire, enc.error());
      // An ended context would fail the remaining devices too, so the call stops here, before the
      // write-back.
      if (ctx.done()) return pv::fail(enc.error());
      continue;
    }
    out.parts.push_back(std::move(enc->node));
    out.includeIdentity = out.includeIdentity || enc->includeIdentity;
  }
  // Must succeed before the parts are handed out: a ciphertext sent without its advanced session
  // saved would let a later message reuse the same message key.
  if (auto st = cli.Store->PutCachedSessions(encCtx); !st)
    return pv::fail(pv::errorf("failed to save cached sessions: %w", st.error()));
  return out;
}

}  // namespace tandri
