// Message secrets: derived keys, the decryption of a bot's answer encrypted under the secret of
// the message it answers, and the encryption of a message to the bot under the chat's active
// bot root secret. Nothing is logged or stored here; every failure goes back to the caller.
//
// Message to the bot, as it goes out (the caller then encrypts these bytes for the bot's
// devices like any other plaintext):
//   key  = HKDF(ikm = HKDF(root secret, info "Bot Message"), info = id ‖ own LID ‖ bot JID with
//          its device)
//   iv   = 12 random bytes, ad = id ‖ 0x00 ‖ own LID (both LID texts without agent and device)
//   Message{secretEncryptedMessage{targetMessageKey{bot JID, fromMe, root secret id},
//           encPayload = AES-256-GCM(plaintext) ‖ tag, encIV = iv}}
#include "tandri/msgsecret.hpp"

#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {
void appendText(pv::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
constexpr std::string_view kBotMessageInfo = "Bot Message";
}  // namespace

MsgSecretKey generateMsgSecretKey(const MsgSecretType& modificationType, const JID& modificationSender,
                                  const std::string& origMsgID, const JID& origMsgSender, pv::ByteView origMsgSecret) {
  const std::string origSender = origMsgSender.ToNonAD().toString();
  const std::string modSender = modificationSender.ToNonAD().toString();
  pv::Bytes info;
  appendText(info, origMsgID);
  appendText(info, origSender);
  appendText(info, modSender);
  appendText(info, modificationType);
  MsgSecretKey out{hkdfutil::sha256(origMsgSecret, {}, info, 32), std::nullopt};
  if (modificationType == MsgSecretBotMessage || modificationType == MsgSecretPollVote ||
      modificationType == MsgSecretEventResponse) {
    pv::Bytes ad;
    appendText(ad, origMsgID);
    ad.push_back(0);
    appendText(ad, modSender);
    out.additionalData = std::move(ad);
  }
  return out;
}

pv::SecureBytes applyBotMessageHKDF(pv::ByteView messageSecret) {
  return hkdfutil::sha256(messageSecret, {}, pv::view(kBotMessageInfo), 32);
}

pv::Result<pv::Bytes> Client::decryptBotMessage(const Context&, pv::ByteView messageSecret, pv::ByteView encIV,
                                                pv::ByteView encPayload, const std::string& messageID,
                                                const JID& targetSenderJID, const MessageInfo& info) {
  pv::SecureBytes botKey = applyBotMessageHKDF(messageSecret);
  MsgSecretKey k = generateMsgSecretKey(MsgSecretBotMessage, info.Sender, messageID, targetSenderJID, botKey.view());
  auto plain = gcmutil::decrypt(k.key.view(), encIV, encPayload, *k.additionalData);
  if (!plain) return pv::fail(pv::errorf("failed to decrypt secret message: %w", plain.error()));
  return plain;
}

pv::Result<pv::Bytes> Client::encryptWASAMessage(const Context& ctx, const JID& botJID, const std::string& messageID,
                                                 const WAWebProtobufsE2E::Message& msg) {
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE) {
    auto plain = proto::encode(msg);
    if (!plain) return pv::fail(pv::errorf("failed to marshal message: %w", plain.error()));
    return std::move(*plain);
  }
  if (!Store->ChatSettings) return pv::fail("chat settings store is required for WASA messages");
  auto rootID = Store->ChatSettings->GetWASARootSecretID(ctx, botJID);
  if (!rootID) return pv::fail(pv::errorf("failed to get WASA root secret ID: %w", rootID.error()));
  if (rootID->empty()) return pv::fail(pv::format("no active WASA root secret for %s", botJID.toString()));
  JID ownLID = Store->GetLID().ToNonAD();
  if (ownLID.isEmpty()) return pv::fail("own LID not available for WASA message");
  auto root = Store->MsgSecrets->GetMessageSecret(ctx, botJID, ownLID, *rootID);
  if (!root) return pv::fail(pv::errorf("failed to get WASA root secret: %w", root.error()));
  if (root->secret.size() != 32) return pv::fail(pv::format("invalid WASA root secret for %s", botJID.toString()));

  WAWebProtobufsE2E::Message copy = msg;
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().message().has_documentmessage()) {
    WAWebProtobufsE2E::DocumentMessage doc = copy.documentwithcaptionmessage().message().documentmessage();
    copy.clear_documentwithcaptionmessage();
    *copy.mutable_documentmessage() = std::move(doc);
  }
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  auto plaintext = proto::encode(copy);
  if (!plaintext) return pv::fail(pv::errorf("failed to marshal message: %w", plaintext.error()));
  pv::SecureBytes plainBytes{pv::ByteView(*plaintext)};
  pv::wipe(plaintext->data(), plaintext->size());

  const std::string own = ownLID.toString();
  pv::SecureBytes first = applyBotMessageHKDF(root->secret);
  pv::Bytes info;
  appendText(info, messageID);
  appendText(info, own);
  appendText(info, botJID.toString());
  pv::SecureBytes key = hkdfutil::sha256(first.view(), {}, info, 32);
  pv::Bytes iv(gcmutil::NonceSize);
  randomBytes(iv);
  pv::Bytes ad;
  appendText(ad, messageID);
  ad.push_back(0);
  appendText(ad, own);
  auto sealed = gcmutil::encrypt(key.view(), iv, plainBytes.view(), ad);
  if (!sealed) return pv::fail(sealed.error());

  WAWebProtobufsE2E::Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  sem->mutable_targetmessagekey()->set_remotejid(botJID.toString());
  sem->mutable_targetmessagekey()->set_fromme(true);
  sem->mutable_targetmessagekey()->set_id(*rootID);
  sem->set_encpayload(std::string(sealed->begin(), sealed->end()));
  sem->set_enciv(std::string(iv.begin(), iv.end()));
  auto encoded = proto::encode(out);
  if (!encoded) return pv::fail(pv::errorf("failed to marshal message: %w", encoded.error()));
  return std::move(*encoded);
}

}  // namespace tandri
