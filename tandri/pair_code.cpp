// Pairing by phone code: the "link_code_companion_reg" notification that carries the phone's
// ephemeral key wrapped under the linking code. The companion answers with its identity key and a
// fresh seed in an encrypted key bundle and derives its new ADV secret from the same material;
// the pairing then ends as a QR pairing does (a "pair-success" checked with that secret).
//
// Wrapped key bundle sent back (156 bytes for a 32-byte phone identity key):
//   salt (32) ‖ nonce (12) ‖ AES-256-GCM(key-bundle key, nonce,
//       identity public key (32) ‖ phone identity key ‖ ADV secret seed (32)) with its 16-byte tag
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/linkcrypto.hpp"

#include <cstring>

namespace tandri {

// Counter mode carries no tag, so a wrong linking code goes unnoticed here: it still gives 32
// bytes, just not the phone's key, and the two sides then derive different secrets. Bytes after
// the first 80 are ignored.
pv::Result<Key32> unwrapPrimaryEphemeral(std::string_view linkingCode, pv::ByteView wrapped) {
  if (wrapped.size() < 80) return pv::fail("wrapped ephemeral key shorter than 80 bytes");
  auto key = linkcrypto::pbkdf2Sha256(pv::view(linkingCode), wrapped.first(32), LinkCodePBKDF2Iterations, 32);
  if (!key) return pv::fail(pv::errorf("failed to create link cipher: %w", key.error()));
  // The slices follow on from the salt: 32 + 16 = 48 and 48 + 32 = 80. Counter mode keeps the
  // length, so the plaintext fills the Key32 exactly.
  auto plain = linkcrypto::aes256ctr(key->view(), wrapped.subspan(32, 16), wrapped.subspan(48, 32));
  if (!plain) return pv::fail(pv::errorf("failed to create link cipher: %w", plain.error()));
  Key32 out{};
  std::copy(plain->begin(), plain->end(), out.begin());
  return out;
}

// The salt is the random one sent in clear at the front of the bundle, so the phone can derive the
// same key. The info text keeps this key apart from the ADV secret, which also draws on the
// ephemeral secret.
pv::SecureBytes linkCodeKeyBundleKey(const Key32& ephemeralShared, pv::ByteView salt) {
  return hkdfutil::sha256(ephemeralShared, salt, pv::view("link_code_pairing_key_bundle_encryption_key"), 32);
}

// Both sides must join the three parts in this order (32 + 32 + 32 = 96 bytes with the seed used
// here); swapping two of them would give a secret the phone does not share.
pv::SecureBytes linkCodeAdvSecret(const Key32& ephemeralShared, const Key32& identityShared, pv::ByteView seed) {
  pv::SecureBytes ikm;
  ikm.append(ephemeralShared);
  ikm.append(identityShared);
  ikm.append(seed);
  return hkdfutil::sha256(ikm.view(), {}, pv::view("adv_secret"), 32);
}

// The notification handler takes its own reference under the same mutex, so replacing the cache
// does not disturb a notification already being handled.
void Client::setPhoneLinkingCache(std::shared_ptr<const phoneLinkingCache> cache) {
  std::lock_guard l(pairMu_);
  phoneLinkingCache_ = std::move(cache);
}

void Client::tryHandleCodePairNotification(const Context& ctx, const NodeRef& node) {
  if (auto st = handleCodePairNotification(ctx, node); !st) {
    Log->Errorf("Failed to handle code pair notification: %s", st.error());
  }
}

pv::Status Client::handleCodePairNotification(const Context& ctx, const NodeRef& node) {
  // Only the server may start this: the answer carries the device's identity key.
  JID from;
  if (!isFromServer(*node, from)) return pv::fail(pv::format("ignoring code pair notification from non-server JID %s", from.toString()));
  auto [regNode, found] = node->GetOptionalChildByTag({"link_code_companion_reg"});
  if (!found) return pv::fail(makeElementMissingError("link_code_companion_reg", "notification"));
  const Node* reg = regNode;  // a plain variable: lambdas below may not capture a binding
  std::shared_ptr<const phoneLinkingCache> cache;
  {
    std::lock_guard l(pairMu_);
    cache = phoneLinkingCache_;
  }
  if (!cache) return pv::fail("received code pair notification without a pending pairing");
  // Cleared as soon as a pairing is known to be pending, so it stays false even if a check below
  // refuses the notification.
  paired_ = false;

  // Null means that the child is missing or that its content is not bytes; the required elements
  // below report both cases as missing.
  auto blobOf = [&](std::string_view tag) -> const Blob* {
    auto [n, ok] = reg->GetOptionalChildByTag({tag});
    return ok ? std::get_if<Blob>(&n->Content) : nullptr;
  };
  const Blob* ref = blobOf("link_code_pairing_ref");
  // A missing ref becomes an empty view, which matches only an empty cached ref. That is why the
  // answer tests refBytes before it uses the pointer.
  pv::ByteView refBytes = ref ? ref->view() : pv::ByteView();
  if (pv::text(refBytes) != cache->pairingRef) return pv::fail("pairing ref mismatch in code pair notification");
  const Blob* wrapped = blobOf("link_code_pairing_wrapped_primary_ephemeral_pub");
  if (!wrapped) return pv::fail(makeElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  if (wrapped->size() < 80) {
    return pv::fail(pv::format("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d", wrapped->size()));
  }
  const Blob* primaryIdentity = blobOf("primary_identity_pub");
  if (!primaryIdentity) return pv::fail(makeElementMissingError("primary_identity_pub", "notification"));

  // All three are drawn anew for each notification. The seed is secret and travels only inside the
  // encrypted bundle; salt and nonce go in front of it in clear, because the phone needs them to
  // open it.
  pv::SecureBytes seed(32);
  std::array<uint8_t, 32> salt;
  std::array<uint8_t, 12> nonce;
  randomBytes(seed.span());
  randomBytes(salt);
  randomBytes(nonce);

  auto primaryEphemeral = unwrapPrimaryEphemeral(cache->linkingCode, wrapped->view());
  if (!primaryEphemeral) return pv::fail(primaryEphemeral.error());
  auto ephemeralShared = sharedSecret(cache->keyPair.Priv, *primaryEphemeral);
  if (!ephemeralShared) return pv::fail(pv::errorf("failed to compute ephemeral shared secret: %w", ephemeralShared.error()));

  pv::SecureBytes bundleKey = linkCodeKeyBundleKey(*ephemeralShared, salt);
  pv::SecureBytes plainBundle;
  plainBundle.append(Store->IdentityKey.Pub);
  plainBundle.append(primaryIdentity->view());
  plainBundle.append(seed.view());
  auto gcm = gcmutil::prepare(bundleKey.view());
  if (!gcm) return pv::fail(pv::errorf("failed to create key bundle cipher: %w", gcm.error()));
  // The buffer starts with 32 + 12 = 44 bytes, and the sealed part follows: 96 bytes of plaintext
  // and the 16-byte tag, 156 in all.
  pv::Bytes wrappedBundle(salt.size() + nonce.size());
  std::memcpy(wrappedBundle.data(), salt.data(), salt.size());
  std::memcpy(wrappedBundle.data() + salt.size(), nonce.data(), nonce.size());
  if (auto st = gcm->seal(nonce, plainBundle.view(), {}, wrappedBundle); !st) {
    return pv::fail(pv::errorf("failed to create key bundle GCM: %w", st.error()));
  }

  // The second key agreement, between the two long-term identity keys, ties the new ADV secret to
  // both identities and not just to this exchange's ephemeral keys.
  auto identityShared = sharedSecret(Store->IdentityKey.Priv, primaryIdentity->view());
  if (!identityShared) return pv::fail(pv::errorf("failed to compute identity shared key: %w", identityShared.error()));
  // The secret is replaced before the answer goes out, so that a "pair-success" following quickly
  // is already checked with the new one. If sending fails, nothing here restores the old secret.
  replaceAdvSecret(linkCodeAdvSecret(*ephemeralShared, *identityShared, seed.view()));

  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = ServerJID;
  pv::Bytes identityPub(Store->IdentityKey.Pub.begin(), Store->IdentityKey.Pub.end());
  q.Content = NodeList{Node{"link_code_companion_reg", AttrMap{{"jid", cache->jid}, {"stage", "companion_finish"}},
                            NodeList{Node{"link_code_pairing_wrapped_key_bundle", std::nullopt, Blob(std::move(wrappedBundle))},
                                     Node{"companion_identity_public", std::nullopt, Blob(std::move(identityPub))},
                                     Node{"link_code_pairing_ref", std::nullopt, Blob(refBytes.empty() ? pv::Bytes{} : ref->toBytes())}}}};
  if (auto res = sendIQ(ctx, std::move(q)); !res) return pv::fail(res.error());
  return {};
}

}  // namespace tandri
