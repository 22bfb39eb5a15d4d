// Media retry: ask the sender's phone to upload expired media again, and read its answer.
//
// Both directions are AES-256-GCM under HKDF-SHA256(mediaKey, no salt, "WhatsApp Media Retry
// Notification", 32) with a 12-byte random nonce and the message id's bytes as additional data:
// the request seals a ServerErrorReceipt {stanzaID}, the answer a MediaRetryNotification.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/proto/waMmsRetry/WAMmsRetry.pb.h"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri {
namespace {

constexpr std::string_view kRetryInfo = "WhatsApp Media Retry Notification";

// Encrypting the request and decrypting the answer both take their key from here, so one media key
// gives the same derived key in both directions, and a change to the derivation affects both.
pv::SecureBytes retryKey(pv::ByteView mediaKey) { return hkdfutil::sha256(mediaKey, {}, pv::view(kRetryInfo), 32); }

// The bytes of a child element, or the "missing <tag> element" error.
pv::Result<pv::Bytes> childBytes(const Node* parent, std::string_view tag, const std::string& in) {
  // A null parent stands for an absent enclosing element and ends in the same error as an absent
  // child.
  if (parent) {
    for (const Node& c : parent->GetChildren()) {
      // Only the first child with the tag counts. If its content is not a Blob, the loop stops and
      // the error is returned, even when a later sibling with the same tag holds bytes.
      if (c.Tag != tag) continue;
      if (const auto* b = std::get_if<Blob>(&c.Content)) return b->toBytes();
      break;
    }
  }
  return pv::fail(makeElementMissingError(tag, in));
}

}  // namespace

pv::Result<MediaRetryCiphertext> encryptMediaRetryReceipt(const std::string& messageID, pv::ByteView mediaKey) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid(messageID);
  auto plain = proto::encode(receipt);
  if (!plain) return pv::fail(pv::errorf("failed to marshal payload: %w", plain.error()));
  MediaRetryCiphertext out;
  // Every request about the same media uses the same key, so the nonce has to be fresh on each
  // call: GCM loses its protection when a nonce repeats under one key. The buffer gets its size
  // first because randomBytes fills what it is given.
  out.iv.resize(gcmutil::NonceSize);
  randomBytes(out.iv);
  auto sealed = gcmutil::encrypt(retryKey(mediaKey).view(), out.iv, *plain, pv::view(messageID));
  if (!sealed) return pv::fail(sealed.error());
  out.ciphertext = std::move(*sealed);
  return out;
}

pv::Status Client::SendMediaRetryReceipt(const Context& ctx, const MessageInfo& message, pv::ByteView mediaKey) {
  auto enc = encryptMediaRetryReceipt(message.ID, mediaKey);
  if (!enc) return pv::fail(pv::errorf("failed to prepare encrypted retry receipt: %w", enc.error()));
  // This has to come before the next line, which reads through Store->ID.
  if (!Store->ID) return pv::fail(ErrNotLoggedIn);
  JID own = Store->ID->ToNonAD();
  AttrMap rmr{{"jid", message.Chat}, {"from_me", message.IsFromMe ? "true" : "false"}};
  // In a group the chat address does not tell whose message it is, so the sender is named too.
  if (message.IsGroup) rmr.set("participant", message.Sender);
  Node receipt{"receipt",
               AttrMap{{"id", message.ID}, {"to", own}, {"type", "server-error"}},
               NodeList{Node{"encrypt", std::nullopt,
                             NodeList{Node{"enc_p", std::nullopt, Blob(std::move(enc->ciphertext))},
                                      Node{"enc_iv", std::nullopt, Blob(std::move(enc->iv))}}},
                        Node{"rmr", std::move(rmr), {}}}};
  return sendNode(ctx, receipt);
}

// The event comes out in one of two shapes: with Error set and no ciphertext, or with Ciphertext
// and IV set and no Error. DecryptMediaRetryNotification tells them apart by these fields.
pv::Result<std::shared_ptr<events::MediaRetry>> parseMediaRetryNotification(const Node& node) {
  auto evt = std::make_shared<events::MediaRetry>();
  AttrUtility ag = node.AttrGetter();
  evt->Timestamp = ag.UnixTime("t");
  evt->MessageID = ag.string("id");
  // The getters above record a failure instead of returning it, so one check after the last read
  // covers both attributes.
  if (!ag.ok()) return pv::fail(ag.error());
  auto [rmr, found] = node.GetOptionalChildByTag({"rmr"});
  if (!found) return pv::fail(makeElementMissingError("rmr", "retry notification"));
  AttrUtility rg = rmr->AttrGetter();
  evt->ChatID = rg.jid("jid");
  evt->FromMe = rg.boolean("from_me");
  evt->SenderID = rg.OptionalJIDOrEmpty("participant");
  if (!rg.ok()) return pv::fail(pv::errorf("missing attributes in <rmr> tag: %w", rg.error()));
  // An error child ends the parsing before "encrypt" is looked at, so such a notification needs no
  // ciphertext.
  if (auto [errNode, hasErr] = node.GetOptionalChildByTag({"error"}); hasErr) {
    AttrUtility eg = errNode->AttrGetter();
    evt->Error = std::make_shared<const events::MediaRetryError>(events::MediaRetryError{eg.OptionalInt("code")});
    return evt;
  }
  std::string in = pv::format("retry notification %s", evt->MessageID);
  auto [enc, hasEnc] = node.GetOptionalChildByTag({"encrypt"});
  auto ct = childBytes(hasEnc ? enc : nullptr, "enc_p", in);
  if (!ct) return pv::fail(ct.error());
  auto iv = childBytes(hasEnc ? enc : nullptr, "enc_iv", in);
  if (!iv) return pv::fail(iv.error());
  evt->Ciphertext = std::move(*ct);
  evt->IV = std::move(*iv);
  return evt;
}

void Client::handleMediaRetryNotification(const Context&, const NodeRef& node) {
  auto evt = parseMediaRetryNotification(*node);
  if (!evt) {
    Log->Warnf("Failed to parse media retry notification: %v", evt.error());
    return;
  }
  dispatchEvent(*evt);
}

pv::Result<MediaRetryResult> DecryptMediaRetryNotification(const events::MediaRetry& evt, pv::ByteView mediaKey) {
  // An event that has both an error and a ciphertext is still decrypted; the error decides only
  // when there is nothing to open.
  if (evt.Error && evt.Ciphertext.empty()) {
    // Code 2 has an error value of its own. Another code, say 5, gives ErrUnknownMediaRetryError
    // wrapped with "(code: 5)".
    if (evt.Error->Code == 2) return pv::fail(ErrMediaNotAvailableOnPhone);
    return pv::fail(pv::errorf("%w (code: %d)", ErrUnknownMediaRetryError, evt.Error->Code));
  }
  auto plain = gcmutil::decrypt(retryKey(mediaKey).view(), evt.IV, evt.Ciphertext, pv::view(evt.MessageID));
  if (!plain) return pv::fail(pv::errorf("failed to decrypt notification: %w", plain.error()));
  WAMmsRetry::MediaRetryNotification msg;
  if (auto st = proto::decode(pv::ByteView(plain->data(), plain->size()), msg); !st) {
    return pv::fail(pv::errorf("failed to unmarshal notification (invalid encryption key?): %w", st.error()));
  }
  // The phone's result code is passed on unchecked, so a successful return means only that the
  // answer was opened and decoded; the caller has to look at the result.
  return MediaRetryResult{msg.stanzaid(), msg.directpath(), msg.result(), pv::toBytes(msg.messagesecret())};
}

}  // namespace tandri
