// Pairwise and group decryption of one "enc" part on libsignal-protocol-c through the device's
// store adapter, at most once per ciphertext with the decrypted-event buffer; the padding rule;
// recovery from a changed identity; moving a contact's sessions from its phone number to its LID.
//
// With the buffer on, a part goes: no row → decrypted inside one DoDecryptionTxn together with
// PutBufferedEvent (the Signal state change and the plaintext commit or roll back together) →
// the row's plaintext is handed out again for every redelivery → once the handlers succeeded
// the caller clears it, and a further delivery gives ErrEventAlreadyProcessed. The library lock
// is taken before the transaction begins (the library holds it while its store callbacks write).
//
// Library failures become named kinds: a used message key ErrSignalOldCounter, a missing group
// sender key ErrSignalNoSenderKey, a changed identity ErrSignalUntrustedIdentity, and any failing
// store callback ErrSignalStore wrapping the store's own error (the database failed, not the
// ciphertext; such a stanza is left for redelivery instead of being answered with a retry).
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/task.hpp"

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

namespace tandri {

const pv::Error ErrSignalOldCounter = pv::Error::named("message with old counter");
const pv::Error ErrSignalNoSenderKey = pv::Error::named("no sender key");
const pv::Error ErrSignalUntrustedIdentity = pv::Error::named("untrusted identity");
const pv::Error ErrSignalStore = pv::Error::named("signal store failure");

namespace {

signal_context* lib() { return store::signalContext(); }

// A store error outranks rc: whatever code the library returned after a failed callback, the
// caller gets ErrSignalStore with the store's error wrapped beside it, so both can be matched. The
// store must be the one used for the failing call, and it must still be alive here.
pv::Error libraryError(int rc, const store::SignalStore& st, bool group) {
  if (st.lastError()) return pv::errorf("%w: %w", ErrSignalStore, st.lastError());
  switch (rc) {
    case SG_ERR_DUPLICATE_MESSAGE:
      return pv::errorf("%w (%d)", ErrSignalOldCounter, rc);
    case SG_ERR_UNTRUSTED_IDENTITY:
      return pv::errorf("%w (%d)", ErrSignalUntrustedIdentity, rc);
    // The library uses this code both for a missing pairwise session and for a missing sender key,
    // so `group` decides. The pairwise case stays an unnamed error.
    case SG_ERR_NO_SESSION:
      if (group) return pv::errorf("%w (%d)", ErrSignalNoSenderKey, rc);
      return pv::Error::make(pv::format("no session (%d)", rc));
    default:
      return pv::Error::make(pv::format("signal error %d", rc));
  }
}

// Copies the library's buffer into owned bytes and frees it, so `b` is dead afterwards. Call it
// only after a result of zero or more; on failure the buffer pointer was never filled in and is
// still null.
pv::Bytes take(signal_buffer* b) {
  pv::Bytes out(signal_buffer_data(b), signal_buffer_data(b) + signal_buffer_len(b));
  signal_buffer_free(b);
  return out;
}

// `addr` holds a raw pointer into `name`, so a copy would point into the string of the object it
// came from; deleting the copy constructor also rules out moves. The session cipher keeps the
// pointer to `addr`, so an Address has to outlive the cipher built on it.
struct Address {
  std::string name;
  signal_protocol_address addr;
  explicit Address(const JID& j) : name(j.SignalAddressUser()) { addr = {name.c_str(), name.size(), static_cast<int32_t>(j.Device)}; }
  Address(const Address&) = delete;
};

// The key under which a sender key is stored: the chat's string, then the sender's user and
// device. As in Address, `n` points into the two strings beside it, hence no copies. Storing and
// decrypting must build it from equal JIDs, or the key is not found.
struct SenderKeyName {
  std::string group, sender;
  signal_protocol_sender_key_name n;
  SenderKeyName(const JID& chat, const JID& from) : group(chat.toString()), sender(from.SignalAddressUser()) {
    n = {group.c_str(), group.size(), {sender.c_str(), sender.size(), static_cast<int32_t>(from.Device)}};
  }
  SenderKeyName(const SenderKeyName&) = delete;
};

using DecryptOp = std::function<pv::Result<pv::Bytes>(const Context&)>;

// One pairwise decryption with the session cipher of `from` over a store bound to `c`.
template <class Decrypt>
pv::Result<pv::Bytes> sessionDecrypt(Client& cli, const Context& c, const JID& from, bool stateless, Decrypt decrypt) {
  // A fresh store for each attempt, so an error left by an earlier attempt cannot be mistaken for
  // this one's. Binding it to `c` puts the library's writes into the transaction when `c` carries
  // one. This function takes no lock; bufferedDecrypt holds it around the call.
  store::SignalStore st(*cli.Store, c);
  // Has to be set before the cipher runs, because the library writes the session back from within
  // the decrypt call.
  if (stateless) st.discardSessionWrites();
  Address a(from);
  session_cipher* cipher = nullptr;
  session_cipher_create(&cipher, st.get(), &a.addr, lib());
  signal_buffer* plain = nullptr;
  int rc = decrypt(cipher, &plain);
  session_cipher_free(cipher);
  if (rc < 0) return pv::fail(libraryError(rc, st, false));
  return take(plain);
}

// Runs `op` at most once, holding the library lock. The result carries the hash only when the
// buffer is on; without it the caller gets nullopt and has no row to clear. The plaintext is
// returned, and buffered, with its padding still on, so the callers unpad a first delivery and a
// redelivery in the same way.
pv::Result<DecryptResult> bufferedDecrypt(Client& cli, const Context& ctx, pv::ByteView ciphertext, TimePoint serverTS,
                                          const DecryptOp& op, const std::vector<std::string>& extra) {
  if (!cli.EnableDecryptedEventBuffer) {
    auto lock = store::lockSignalLibrary();
    auto p = op(ctx);
    if (!p) return pv::fail(p.error());
    return DecryptResult{std::move(*p), std::nullopt};
  }
  // The kind of message and the JIDs are hashed in as well, so equal bytes from another sender or
  // of another kind get a row of their own.
  CiphertextHash hash = ciphertextHash(ciphertext, extra);
  auto row = cli.Store->EventBuffer->GetBufferedEvent(ctx, hash);
  if (!row) return pv::fail(pv::errorf("%w: failed to get buffered event: %w", ErrEventBufferDB, row.error()));
  if (*row) {
    // An empty plaintext in an existing row marks an event that was already handled and cleared. A
    // message whose plaintext is still waiting for its handlers has bytes here and is handed out
    // again.
    if (!(*row)->Plaintext.empty()) {
      cli.Log->Debugf("Returning previously decrypted plaintext (ciphertext_hash=%s)", pv::hexEncode(hash));
      return DecryptResult{(*row)->Plaintext, hash};
    }
    cli.Log->Debugf("Returning event already processed error (ciphertext_hash=%s)", pv::hexEncode(hash));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>((*row)->InsertTime.time_since_epoch()).count();
    return pv::fail(pv::errorf("%w at %s", ErrEventAlreadyProcessed, pv::format("unix ms %d", ms)));
  }
  // Held until the function returns, so it covers the commit as well as the decryption.
  auto lock = store::lockSignalLibrary();
  pv::Bytes plain;
  // Kept outside the lambda so that the error of `op` reaches the caller unchanged, whatever
  // DoDecryptionTxn reports for the rollback. Callers match on its kind to choose the stanza's
  // answer.
  pv::Error decryptErr;
  auto st = cli.Store->EventBuffer->DoDecryptionTxn(ctx, [&](const Context& tx) -> pv::Status {
    auto p = op(tx);
    if (!p) {
      decryptErr = p.error();
      return pv::fail(p.error());
    }
    // Moved out before the commit, but used for the result only once the transaction has
    // succeeded.
    plain = std::move(*p);
    if (auto put = cli.Store->EventBuffer->PutBufferedEvent(tx, hash, plain, serverTS); !put) {
      return pv::fail(pv::errorf("%w: failed to save decrypted event to buffer: %w", ErrEventBufferDB, put.error()));
    }
    return {};
  });
  if (!st) {
    if (decryptErr) return pv::fail(decryptErr);
    // A failed PutBufferedEvent already carries ErrEventBufferDB and passes through as it is.
    // Whatever remains came from the transaction itself and gets the same kind here.
    if (pv::is(st.error(), ErrEventBufferDB)) return pv::fail(st.error());
    return pv::fail(pv::errorf("%w: failed to commit decryption: %w", ErrEventBufferDB, st.error()));
  }
  cli.Log->Debugf("Successfully decrypted and saved event (ciphertext_hash=%s)", pv::hexEncode(hash));
  return DecryptResult{std::move(plain), hash};
}

}  // namespace

// Hashes the ciphertext, then a zero byte and the text for each extra part, then two closing zero
// bytes. Ciphertext AB with extras "normal" and "x" is hashed as AB 00 normal 00 x 00 00; without
// extras it is AB 00 00. The hash is the key of the buffered rows, so a changed layout would no
// longer find those already stored.
CiphertextHash ciphertextHash(pv::ByteView ciphertext, const std::vector<std::string>& extra) {
  pv::Bytes in(ciphertext.begin(), ciphertext.end());
  for (const std::string& part : extra) {
    in.push_back(0);
    in.insert(in.end(), part.begin(), part.end());
  }
  in.push_back(0);
  in.push_back(0);
  return sha256(in);
}

// Appends n bytes of value n, with n from 1 to 15 taken from the low four bits of a random byte.
// 0x23 gives n = 3 and appends 03 03 03; 0x40 gives 0, which becomes 15. Zero is avoided because
// the last byte has to tell the receiver how much to strip.
pv::Bytes padMessage(pv::ByteView plaintext) {
  uint8_t b = 0;
  randomBytes(std::span<uint8_t>(&b, 1));
  uint8_t n = b & 0x0f;
  if (n == 0) n = 15;
  pv::Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

// The last byte is the padding's length, and that many closing bytes must all equal it: 41 02 02
// passes, 41 03 02 does not.
bool isValidPadding(pv::ByteView p) {
  if (p.empty()) return false;
  uint8_t b = p.back();
  // Must come before the loop, as p.size() - b would otherwise wrap around.
  if (b > p.size()) return false;
  for (size_t i = p.size() - b; i < p.size(); ++i) {
    if (p[i] != b) return false;
  }
  return true;
}

// Version 3 content carries no such padding and is returned whole, even when empty. For the others
// 41 42 02 02 becomes 41 42, and input made of padding alone, such as 02 02, gives an empty result
// rather than an error.
pv::Result<pv::Bytes> unpadMessage(pv::ByteView p, int64_t version) {
  if (version == 3) return pv::Bytes(p.begin(), p.end());
  if (p.empty()) return pv::fail("plaintext is empty");
  if (!isValidPadding(p)) return pv::fail("plaintext doesn't have expected padding");
  return pv::Bytes(p.begin(), p.end() - p.back());
}

// Forgets the stored identity and session of `target`, so that the next prekey message can set up
// both anew. The deletions go through `ctx`: called from within a decryption transaction, they
// roll back with it. If the identity cannot be deleted, the session is left alone and no event is
// sent.
pv::Status clearUntrustedIdentity(Client& cli, const Context& ctx, const JID& target) {
  std::string addr = target.signalAddress().toString();
  if (auto st = cli.Store->Identities->DeleteIdentity(ctx, addr); !st) return pv::fail(pv::errorf("failed to delete identity: %w", st.error()));
  if (auto st = cli.Store->Sessions->DeleteSession(ctx, addr); !st) return pv::fail(pv::errorf("failed to delete session: %w", st.error()));
  auto self = cli.shared_from_this();
  auto evt = std::make_shared<events::IdentityChange>();
  evt->JID = target;
  evt->Timestamp = cli.clock().now();
  evt->Implicit = true;
  // Handed to goJoined rather than dispatched inline, since decryptDM gets here with the library
  // lock held and perhaps a transaction open. The captured `self` keeps the client alive until the
  // handlers have run.
  self->goJoined([self, evt] { self->dispatchEvent(evt); });
  return {};
}

// Parses the ciphertext, lets bufferedDecrypt run or skip the cipher, then unpads. Errors are
// wrapped with %w, so the named kinds can still be matched by the caller.
pv::Result<DecryptResult> decryptDM(Client& cli, const Context& ctx, const Node& child, const JID& from, bool isPreKey,
                                    TimePoint serverTS) {
  const Blob* blob = std::get_if<Blob>(&child.Content);
  if (!blob) return pv::fail("message content is not a byte slice");
  pv::ByteView data = blob->view();
  const std::string sender = from.toString();
  pv::Result<DecryptResult> res;
  if (isPreKey) {
    pre_key_signal_message* m = nullptr;
    if (int rc = pre_key_signal_message_deserialize(&m, data.data(), data.size(), lib()); rc < 0) {
      return pv::fail(pv::Error::make(pv::format("failed to parse prekey message: signal error %d", rc)));
    }
    // Only the literal "false" makes the message stateless; with the attribute absent the session
    // is stored as usual.
    const bool stateless = attrText(child, "state") == "false";
    if (stateless) cli.Log->Debugf("Not storing session from stateless prekey message from %s", sender);
    auto once = [&](const Context& c) {
      return sessionDecrypt(cli, c, from, stateless, [m](session_cipher* cipher, signal_buffer** plain) {
        return session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, plain);
      });
    };
    // Recovers from a changed identity at most once: a second failure is returned as it is. Both
    // attempts and the deletion between them use the same `c`, so with the buffer on they commit
    // or roll back as one.
    DecryptOp op = [&](const Context& c) -> pv::Result<pv::Bytes> {
      auto p = once(c);
      if (!p && pv::is(p.error(), ErrSignalUntrustedIdentity) && cli.AutoTrustIdentity) {
        cli.Log->Warnf("Got %v error while trying to decrypt prekey message from %s, clearing stored identity and retrying",
                       p.error(), sender);
        if (auto st = clearUntrustedIdentity(cli, c, from); !st) return pv::fail(pv::errorf("failed to clear untrusted identity: %w", st.error()));
        return once(c);
      }
      return p;
    };
    res = bufferedDecrypt(cli, ctx, data, serverTS, op, {"prekey", sender});
    // `op` uses `m` by raw pointer, so the reference may be dropped only after bufferedDecrypt has
    // returned, and before the error return so that both outcomes release it.
    SIGNAL_UNREF(m);
    if (!res) return pv::fail(pv::errorf("failed to decrypt prekey message: %w", res.error()));
  } else {
    signal_message* m = nullptr;
    if (int rc = signal_message_deserialize(&m, data.data(), data.size(), lib()); rc < 0) {
      return pv::fail(pv::Error::make(pv::format("failed to parse normal message: signal error %d", rc)));
    }
    // No identity recovery on this branch: an untrusted identity goes straight back to the caller.
    DecryptOp op = [&](const Context& c) {
      return sessionDecrypt(cli, c, from, false, [m](session_cipher* cipher, signal_buffer** plain) {
        return session_cipher_decrypt_signal_message(cipher, m, nullptr, plain);
      });
    };
    res = bufferedDecrypt(cli, ctx, data, serverTS, op, {"normal", sender});
    SIGNAL_UNREF(m);
    if (!res) return pv::fail(pv::errorf("failed to decrypt normal message: %w", res.error()));
  }
  auto unpadded = unpadMessage(res->plaintext, child.AttrGetter().OptionalInt("v"));
  if (!unpadded) return pv::fail(pv::errorf("failed to unpad message: %w", unpadded.error()));
  res->plaintext = std::move(*unpadded);
  return res;
}

// Like decryptDM, but with the sender key stored for this chat and sender. That key must have
// arrived earlier through handleSenderKeyDistributionMessage, otherwise the result is
// ErrSignalNoSenderKey.
pv::Result<DecryptResult> decryptGroupMsg(Client& cli, const Context& ctx, const Node& child, const JID& from,
                                          const JID& chat, TimePoint serverTS) {
  const Blob* blob = std::get_if<Blob>(&child.Content);
  if (!blob) return pv::fail("message content is not a byte slice");
  pv::ByteView data = blob->view();
  sender_key_message* m = nullptr;
  if (int rc = sender_key_message_deserialize(&m, data.data(), data.size(), lib()); rc < 0) {
    return pv::fail(pv::Error::make(pv::format("failed to parse group message: signal error %d", rc)));
  }
  DecryptOp op = [&](const Context& c) -> pv::Result<pv::Bytes> {
    store::SignalStore st(*cli.Store, c);
    SenderKeyName name(chat, from);
    group_cipher* cipher = nullptr;
    group_cipher_create(&cipher, st.get(), &name.n, lib());
    signal_buffer* plain = nullptr;
    int rc = group_cipher_decrypt(cipher, m, nullptr, &plain);
    group_cipher_free(cipher);
    if (rc < 0) return pv::fail(libraryError(rc, st, true));
    return take(plain);
  };
  auto res = bufferedDecrypt(cli, ctx, data, serverTS, op, {"senderkey", chat.toString(), from.toString()});
  SIGNAL_UNREF(m);
  if (!res) return pv::fail(pv::errorf("failed to decrypt group message: %w", res.error()));
  auto unpadded = unpadMessage(res->plaintext, child.AttrGetter().OptionalInt("v"));
  if (!unpadded) return pv::fail(unpadded.error());
  res->plaintext = std::move(*unpadded);
  return res;
}

const ContextKey<JID> kHostedGroupSender{"tandri.recv.hostedGroupSender"};

// A JID placed in the context under kHostedGroupSender takes the place of `sender`; without one
// `sender` comes back unchanged.
JID groupSenderKeyAddress(const Context& ctx, const JID& sender) {
  const JID* hosted = ctx.value(kHostedGroupSender);
  return hosted ? *hosted : sender;
}

// Stores the sender key that decryptGroupMsg later looks up under the same chat and sender. It
// takes the library lock itself, and failures are only logged, so the caller does not learn of
// them.
void handleSenderKeyDistributionMessage(Client& cli, const Context& ctx, const JID& chat, const JID& from, pv::ByteView skdm) {
  auto lock = store::lockSignalLibrary();
  sender_key_distribution_message* m = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&m, skdm.data(), skdm.size(), lib()); rc < 0) {
    cli.Log->Errorf("Failed to parse sender key distribution message from %s for %s: %v", from.toString(), chat.toString(),
                    pv::Error::make(pv::format("signal error %d", rc)));
    return;
  }
  store::SignalStore st(*cli.Store, ctx);
  SenderKeyName name(chat, from);
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, st.get(), lib());
  int rc = group_session_builder_process_session(b, &name.n, m);
  group_session_builder_free(b);
  SIGNAL_UNREF(m);
  if (rc < 0) {
    cli.Log->Errorf("Failed to process sender key distribution message from %s for %s: %v", from.toString(), chat.toString(),
                    libraryError(rc, st, true));
    return;
  }
  cli.Log->Debugf("Processed sender key distribution message from %s in %s", name.sender + ":" + std::to_string(from.Device),
                  name.group);
}

// Returns the serialized distribution message for this device's own sender key in `chat`, filed
// under the own LID. The library creates the key on first use and describes the existing one
// afterwards.
pv::Result<pv::Bytes> ownSenderKeyDistribution(Client& cli, const Context& ctx, const JID& chat) {
  auto lock = store::lockSignalLibrary();
  store::SignalStore st(*cli.Store, ctx);
  SenderKeyName name(chat, store::GetLID(cli.Store.get()));
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, st.get(), lib());
  sender_key_distribution_message* m = nullptr;
  int rc = group_session_builder_create_session(b, &m, &name.n);
  group_session_builder_free(b);
  if (rc < 0) return pv::fail(libraryError(rc, st, true));
  // This buffer still belongs to `m`, so it is copied by hand instead of going through take(),
  // which would free it, and the copy is made before `m` is released.
  signal_buffer* s = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(m));
  pv::Bytes out(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
  SIGNAL_UNREF(m);
  return out;
}

// Returns false after logging when the move fails, so the caller can tell whether the sessions are
// now under `lid`.
bool Client::migrateSessionStore(const Context& ctx, const JID& pn, const JID& lid) {
  if (auto st = Store->Sessions->MigratePNToLID(ctx, pn, lid); !st) {
    Log->Errorf("Failed to migrate signal store from %s to %s: %v", pn.toString(), lid.toString(), st.error());
    return false;
  }
  return true;
}

}  // namespace tandri
