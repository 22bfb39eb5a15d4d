// Pairing by passkey: the server's "passkey_prologue_request" (request options, a handoff key
// from the current ADV secret, a fresh ADV secret), the "crsc_continuation" with the phone's
// ephemeral identity (companion nonce, the pairing-information key, the confirmation code), and
// SendPasskeyConfirmation (the companion's keys and ADV secret under that key).
//
// A passkey request replaces the ADV secret while QR codes may be on screen. So that a scan of one
// of them is not refused with "hmac-mismatch" afterwards, the request dispatches RotateADVSecret
// as well, and the QR channel puts the new secret into the codes it still shows.
#include "tandri/client.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waCompanionReg/WACompanionReg.pb.h"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {
// 32 characters, one for each 5-bit value: 0 is '1', 31 is 'Z'. The digit 0 and the letters I, O
// and U are left out.
constexpr std::string_view LinkingAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
}

// Takes bits from the top, five at a time, and fills the text to a multiple of 8. The single byte
// 0xFF gives 31 ('Z'), then the remaining 111 padded to 11100 = 28 ('W'), so "ZW======". Empty
// input gives an empty string.
std::string linkingBase32(pv::ByteView data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Used bits are never cleared: they move up and out of the 32 bits, and the mask of 31 hides
    // them. At most 4 unread bits are left over from the byte before, so 12 are needed at once.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += LinkingAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // One to four bits can be left over; zeros on the right complete the last character.
  if (bits > 0) out += LinkingAlphabet[(buffer << (5 - bits)) & 31];
  while (out.size() % 8) out += '=';
  return out;
}

// Mixes the first five digest bytes with the phone's nonce by XOR. Five bytes are 40 bits, exactly
// eight characters without fill, so both substr calls find four. A nonce shorter than five bytes
// counts as zero at the end. Five zero bytes would read "1111-1111".
std::string passkeyConfirmationCode(pv::ByteView companionNonce, pv::ByteView phonePublicKey, pv::ByteView phoneNonce) {
  pv::Bytes msg(companionNonce.begin(), companionNonce.end());
  msg.insert(msg.end(), phonePublicKey.begin(), phonePublicKey.end());
  auto digest = sha256(msg);
  std::array<uint8_t, 5> mixed{};
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = (i < phoneNonce.size() ? phoneNonce[i] : 0) ^ digest[i];
  std::string code = linkingBase32(mixed);
  return code.substr(0, 4) + "-" + code.substr(4, 4);
}

// Device type and ref go into the salt as text, for example "Companion Pairing 1 with ref abc", so
// the same shared secret gives another key for another pairing. The wording is part of the
// derivation and must match the phone's byte for byte.
pv::SecureBytes passkeyEncryptionKey(const Key32& shared, int deviceType, std::string_view pairingRef) {
  std::string salt = pv::format("Companion Pairing %d with ref %s", deviceType, pairingRef);
  return hkdfutil::sha256(shared, pv::view(salt), pv::view("Pairing Information Encryption Key"), 32);
}

// The derivation runs one way: the handoff key can be kept after the ADV secret it came from has
// been replaced, without revealing that secret.
pv::SecureBytes passkeyHandoffKey(pv::ByteView advSecret) {
  return hkdfutil::sha256(advSecret, {}, pv::view("shortcake-passkey-handoff-v1"), 32);
}

namespace {

// Serves both the notification and the reply to getPasskeyRequestOptions, since both carry the
// options in the same child.
pv::Result<WebAuthnPublicKey> parsePasskeyNotification(const Node& node) {
  auto [child, found] = node.GetOptionalChildByTag({"passkey_request_options"});
  if (!found) return pv::fail(makeElementMissingError("passkey_request_options", "passkey notification"));
  const auto* blob = std::get_if<Blob>(&child->Content);
  if (!blob) return pv::fail(pv::format("unexpected content type %s for <passkey_request_options> node", kindName(child->Content)));
  auto key = parseWebAuthnPublicKey(pv::text(blob->view()));
  if (!key) return pv::fail(pv::errorf("failed to unmarshal <passkey_request_options> content: %w", key.error()));
  return key;
}

pv::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const Node& node) {
  auto [child, found] = node.GetOptionalChildByTag({"primary_ephemeral_identity"});
  if (!found) return pv::fail(makeElementMissingError("primary_ephemeral_identity", "passkey continuation notification"));
  const auto* blob = std::get_if<Blob>(&child->Content);
  if (!blob) {
    return pv::fail(pv::format("unexpected content type %s for <primary_ephemeral_identity> node", kindName(child->Content)));
  }
  WACompanionReg::PrimaryEphemeralIdentity id;
  if (auto st = proto::decode(pv::ByteView(blob->data(), blob->size()), id); !st) {
    return pv::fail(pv::errorf("failed to unmarshal primary ephemeral identity: %w", st.error()));
  }
  // A protobuf bytes field can have any length, so both sizes are checked here, before the key
  // agreement and the confirmation code use them.
  if (id.publickey().size() != 32) return pv::fail(pv::format("unexpected public key length %d primary ephemeral identity", id.publickey().size()));
  if (id.nonce().size() != 32) return pv::fail(pv::format("unexpected nonce length %d primary ephemeral identity", id.nonce().size()));
  return id;
}

}  // namespace

// An encryption key belongs to the cache it was derived with, so a new cache drops it.
// SendPasskeyConfirmation then refuses until a continuation has been handled for the new one.
void Client::setPasskeyLinkingCache(std::shared_ptr<const passkeyLinkingCache> cache) {
  std::lock_guard l(pairMu_);
  passkeyLinkingCache_ = std::move(cache);
  passkeyEncryptionKey_.reset();
}

pv::SecureBytes Client::passkeyHandoffKey() const {
  std::lock_guard l(pairMu_);
  return pv::SecureBytes(passkeyHandoffKey_.view());
}

pv::Result<WebAuthnPublicKey> Client::getPasskeyRequestOptions(const Context& ctx) {
  infoQuery q;
  q.Namespace = "md";
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"passkey_request_options", std::nullopt, {}}};
  auto res = sendIQ(ctx, std::move(q));
  if (!res) return pv::fail(res.error());
  return parsePasskeyNotification(**res);
}

// Options that cannot be parsed are fetched from the server instead; only when that fails too does
// the application get an error event. The ADV secret is rotated after usable options are in hand,
// so a failed request leaves it as it was.
void Client::handlePasskeyNotification(const Context& ctx, const NodeRef& node) {
  JID from;
  if (!isFromServer(*node, from)) {
    Log->Warnf("Ignoring passkey notification from non-server JID %s", from.toString());
    return;
  }
  auto options = parsePasskeyNotification(*node);
  if (!options) {
    Log->Warnf("Failed to parse passkey notification: %v", options.error());
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      Log->Warnf("Failed to fetch passkey options: %v", fetched.error());
      auto evt = std::make_shared<events::PairPasskeyError>();
      evt->Error = pv::errorf("failed to parse passkey notification: %w (fetching key also failed: %w)", options.error(),
                              fetched.error());
      (void)dispatchEvent(evt);
      return;
    }
    Log->Debugf("Successfully fetched passkey options after failing to parse notification");
    options = std::move(fetched);
  }
  auto rotation = freshAdvSecret([&](pv::ByteView old) {
    // The callback receives the outgoing secret, from which the handoff key must come. The
    // tandri:: prefix is needed because the member function of the same name hides the free one.
    passkeyHandoffKey_ = tandri::passkeyHandoffKey(old);
    passkeyHandoffTime_ = clock_.now();
  });
  (void)dispatchEvent(rotation);
  // Sent after the rotation event, so listeners learn of the new ADV secret before the application
  // starts on the passkey request.
  auto evt = std::make_shared<events::PairPasskeyRequest>();
  evt->PublicKey = std::make_shared<const WebAuthnPublicKey>(std::move(*options));
  (void)dispatchEvent(evt);
}

void Client::tryHandlePasskeyContinuationNotification(const Context& ctx, const NodeRef& node) {
  JID from;
  if (!isFromServer(*node, from)) {
    Log->Warnf("Ignoring passkey continuation notification from non-server JID %s", from.toString());
    return;
  }
  if (auto st = handlePasskeyContinuationNotification(ctx, node); !st) {
    Log->Warnf("Failed to handle passkey continuation notification: %v", st.error());
    auto evt = std::make_shared<events::PairPasskeyError>();
    evt->Error = st.error();
    // Tells the application that the second stage failed; handlePasskeyNotification leaves this
    // flag alone for failures of the first.
    evt->Continuation = true;
    (void)dispatchEvent(evt);
  }
}

// Needs a cache set beforehand. The order matters: check the phone's data, agree on the secret,
// send the nonce, store the key, and only then announce the code, because the application may
// answer that event at once with SendPasskeyConfirmation, which needs the key.
pv::Status Client::handlePasskeyContinuationNotification(const Context& ctx, const NodeRef& node) {
  std::shared_ptr<const passkeyLinkingCache> cache;
  {
    std::lock_guard l(pairMu_);
    cache = passkeyLinkingCache_;
  }
  if (!cache) return pv::fail("received passkey continuation notification without a linking cache");
  auto phone = parsePasskeyContinuationNotification(*node);
  if (!phone) return pv::fail(pv::errorf("failed to parse passkey continuation notification: %w", phone.error()));
  auto shared = sharedSecret(cache->keyPair.Priv, pv::view(phone->publickey()));
  if (!shared) return pv::fail(pv::errorf("failed to compute shared secret: %w", shared.error()));
  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{Node{"companion_nonce", std::nullopt, Blob(cache->companionNonce)}};
  // The companion's nonce goes out only once the phone's key and nonce are in hand. A failure ends
  // here, before a key is stored or a code is shown.
  if (auto res = sendIQ(ctx, std::move(q)); !res) return pv::fail(pv::errorf("failed to send companion nonce: %w", res.error()));
  {
    std::lock_guard l(pairMu_);
    // The lock was released during the request, so the cache may have been replaced meanwhile.
    // Comparing pointers keeps a key of the old pairing from being stored beside the new cache.
    if (passkeyLinkingCache_ == cache) passkeyEncryptionKey_ = passkeyEncryptionKey(*shared, cache->deviceType, cache->pairingRef);
  }
  auto evt = std::make_shared<events::PairPasskeyConfirmation>();
  evt->Code = passkeyConfirmationCode(cache->companionNonce, pv::view(phone->publickey()), pv::view(phone->nonce()));
  evt->SkipHandoffUX = passkeySkipHandoffUX_.load();
  (void)dispatchEvent(evt);
  return {};
}

// Usable after a continuation has stored the encryption key; before that it returns an error. On
// success it ends the pairing state, while a failure leaves cache and key in place so that the
// call can be repeated.
pv::Status Client::SendPasskeyConfirmation(const Context& ctx) {
  std::shared_ptr<const passkeyLinkingCache> cache;
  pv::SecureBytes key, adv;
  {
    std::lock_guard l(pairMu_);
    cache = passkeyLinkingCache_;
    if (!cache) return pv::fail("no passkey linking cache available");
    if (!passkeyEncryptionKey_) return pv::fail("passkey linking cache does not have an encryption key yet");
    // Key and secret are taken together under the lock, so the encoding and the request below can
    // run without it and a reset in between does not affect them.
    key = pv::SecureBytes(passkeyEncryptionKey_->view());
    adv = pv::SecureBytes(Store->AdvSecretKey.view());
  }
  WACompanionReg::PairingRequest req;
  req.set_companionpublickey(std::string(Store->NoiseKey.Pub.begin(), Store->NoiseKey.Pub.end()));
  req.set_companionidentitykey(std::string(Store->IdentityKey.Pub.begin(), Store->IdentityKey.Pub.end()));
  req.set_advsecret(std::string(adv.text()));
  auto encodedReq = proto::encode(req);
  if (!encodedReq) return pv::fail(pv::errorf("failed to marshal PairingRequest: %w", encodedReq.error()));
  pv::SecureBytes plain{pv::ByteView(*encodedReq)};
  pv::wipe(encodedReq->data(), encodedReq->size());  // it holds the ADV secret
  // Drawn anew on every call: a repeat after a failed send uses the same key, and GCM breaks down
  // if a key and IV pair is used twice. It is sent beside the payload because the phone needs it
  // to decrypt.
  std::array<uint8_t, 12> iv;
  randomBytes(iv);
  auto sealed = gcmutil::encrypt(key.view(), iv, plain.view(), {});
  if (!sealed) return pv::fail(pv::errorf("failed to encrypt PairingRequest: %w", sealed.error()));
  WACompanionReg::EncryptedPairingRequest enc;
  enc.set_encryptedpayload(std::string(pv::text(*sealed)));
  enc.set_iv(std::string(iv.begin(), iv.end()));
  auto encoded = proto::encode(enc);
  if (!encoded) return pv::fail(pv::errorf("failed to marshal EncryptedPairingRequest: %w", encoded.error()));
  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = ServerJID;
  q.Content = NodeList{Node{"encrypted_pairing_request", std::nullopt, Blob(std::move(*encoded))}};
  if (auto res = sendIQ(ctx, std::move(q)); !res) return pv::fail(res.error());
  std::lock_guard l(pairMu_);
  // A pairing started while the request was under way has its own cache, which must survive this
  // one's end.
  if (passkeyLinkingCache_ == cache) {
    passkeyLinkingCache_.reset();
    passkeyEncryptionKey_.reset();
  }
  return {};
}

}  // namespace tandri
