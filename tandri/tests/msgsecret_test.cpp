// Message-secret keys, bot answers and messages to the bot. The key derivation is checked
// against RFC 5869 and against a derivation written here with OpenSSL's own HKDF and AES-GCM,
// not the module's helpers.
#include "tandri/msgsecret.hpp"

#include "common/encoding.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/tests/notif_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tandri::notiftest {
namespace {

pv::Bytes bytesOf(std::string_view s) { return pv::Bytes(s.begin(), s.end()); }

// HKDF-SHA256 in its default extract-and-expand mode. No salt is set, which HKDF treats as 32 zero
// bytes. The EXPECT calls record a failed step without stopping, so a bad derivation also shows up
// later as a key mismatch.
pv::Bytes opensslHKDF(pv::ByteView ikm, std::string_view info) {
  pv::Bytes out(32);
  size_t len = out.size();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size())), 1);
  EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &len), 1);
  EVP_PKEY_CTX_free(c);
  return out;
}

// AES-256-GCM with OpenSSL directly; open returns nullopt on failure.
pv::Bytes gcmSeal(pv::ByteView key, pv::ByteView iv, pv::ByteView plain, std::string_view ad) {
  // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag: "answer"
  // gives 6 + 16 = 22 bytes.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  pv::Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  // A null output buffer feeds the additional data. The next update overwrites n, so n then counts
  // ciphertext alone.
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  // The tag exists only once the final call has run.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}
std::optional<pv::Bytes> gcmOpen(pv::ByteView key, pv::ByteView iv, pv::ByteView sealed, std::string_view ad) {
  // Under 16 bytes the size subtraction below would wrap around. No IV length is set on the
  // context, so OpenSSL reads GCM's default of 12 bytes whatever the view holds.
  if (sealed.size() < 16 || iv.size() != 12) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  pv::Bytes out(sealed.size() - 16);
  int n = 0, m = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(out.size()));
  // The expected tag must be in place before the final call, which compares it. The cast is there
  // because the control call takes a non-const pointer.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + out.size()));
  // Until this succeeds, the bytes in out are unauthenticated, so they are dropped on failure.
  bool ok = EVP_DecryptFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

TEST(MsgSecretKeys, RFC5869CaseWithoutSaltAndInfo) {
  // RFC 5869 A.3: IKM = 22 × 0x0b, no salt, no info. Empty id, senders and label give empty info.
  auto k = generateMsgSecretKey(MsgSecretBotMessage, JID{}, "", JID{}, pv::Bytes(22, 0x0b));
  EXPECT_EQ(pv::hexEncode(k.key.view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // The additional data is id, zero byte, sender. With id and sender empty, the separator alone
  // remains.
  EXPECT_EQ(k.additionalData, pv::Bytes{0});
}

TEST(MsgSecretKeys, InfoAdditionalDataAndDevices) {
  const pv::Bytes secret(32, 0x42);
  // Both JIDs carry a device (5 and 3) that must be missing from the info and additional data
  // expected below.
  const JID orig = jid("111:5@s.whatsapp.net"), mod = jid("222:3@s.whatsapp.net");
  struct Case {
    MsgSecretType label;
    bool hasAD;
  };
  for (const Case& c : {Case{MsgSecretBotMessage, true}, Case{MsgSecretPollVote, true}, Case{MsgSecretEventResponse, true},
                        Case{MsgSecretReportToken, false}}) {
    SCOPED_TRACE(c.label);
    // The modifying sender is passed before the original one, but the info joins them the other
    // way round: id, original sender, modifying sender, label, with no separators.
    auto k = generateMsgSecretKey(c.label, mod, "MSGID", orig, secret);
    EXPECT_EQ(pv::Bytes(k.key.data(), k.key.data() + 32),
              opensslHKDF(secret, "MSGID111@s.whatsapp.net222@s.whatsapp.net" + c.label));
    ASSERT_EQ(k.additionalData.has_value(), c.hasAD);
    if (c.hasAD) {
      // The zero byte is appended as a char because a string built from a plain literal would end
      // at it.
      EXPECT_EQ(*k.additionalData, bytesOf(std::string("MSGID") + '\0' + "222@s.whatsapp.net"));
    }
  }
  // One call has a device on the original sender, the other on the modifying sender, so each
  // position is checked for stripping.
  auto a = generateMsgSecretKey(MsgSecretReportToken, jid("222@s.whatsapp.net"), "X", jid("111:5@s.whatsapp.net"), secret);
  auto b = generateMsgSecretKey(MsgSecretReportToken, jid("222:9@s.whatsapp.net"), "X", jid("111@s.whatsapp.net"), secret);
  EXPECT_EQ(pv::hexEncode(a.key.view()), pv::hexEncode(b.key.view())) << "agent and device do not count";
}

using BotMessages = NotifClient;

TEST_F(BotMessages, BotAnswerOpensOnlyForItsMessage) {
  const pv::Bytes secret(32, 0x11);
  const JID target = jid("1234567890@s.whatsapp.net");
  MessageInfo info;
  info.Sender = jid("867051314767696:0@bot");
  // Sealed the way the bot does it, written out here.
  pv::Bytes botKey = opensslHKDF(secret, "Bot Message");
  // The label is used up in the first derivation, so this info ends with the bot's JID, written
  // without the device 0 that info.Sender was given.
  pv::Bytes key = opensslHKDF(botKey, "ORIG" + target.toString() + "867051314767696@bot");
  const pv::Bytes iv(12, 0x07);
  const std::string ad = std::string("ORIG") + '\0' + "867051314767696@bot";
  pv::Bytes sealed = gcmSeal(key, iv, bytesOf("answer"), ad);

  auto ok = cli->decryptBotMessage(bg, secret, iv, sealed, "ORIG", target, info);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, bytesOf("answer"));
  struct Case {
    const char* name;
    std::string id;
    JID sender;
    pv::Bytes iv;
  };
  // Another id changes both the key and the additional data. Another target sender changes the key
  // alone, since the additional data names the bot.
  const Case cases[] = {{"other message id", "OTHER", target, iv},
                        {"other target sender", "ORIG", jid("999@s.whatsapp.net"), iv},
                        {"IV of 16 bytes", "ORIG", target, pv::Bytes(16, 0x07)}};
  for (const Case& c : cases) {
    auto r = cli->decryptBotMessage(bg, secret, c.iv, sealed, c.id, c.sender, info);
    ASSERT_FALSE(r) << c.name;
    // rfind from position 0 is a prefix test; the text after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("failed to decrypt secret message: ", 0), 0u) << c.name << ": " << r.error().message();
  }
}

TEST_F(BotMessages, MessageToTheBot) {
  const JID bot = jid("867051314767696:2@bot");
  WAWebProtobufsE2E::Message doc;
  doc.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_filename("a.pdf");

  struct Failure {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // The order matters: the first case needs a store with no root secret id, and the second leaves
  // its 16-byte secret behind.
  const Failure failures[] = {
      {"no root secret id", [] {}, "no active WASA root secret for 867051314767696:2@bot"},
      {"root secret of 16 bytes",
       [&] {
         // ASSERT_TRUE in a lambda returns from the lambda only, so the loop would still go on to
         // the encrypt call.
         ASSERT_TRUE(device->ChatSettings->PutWASARootSecretID(bg, bot, "ROOT16"));
         ASSERT_TRUE(device->MsgSecrets->PutMessageSecret(bg, bot, jid("98765@lid"), "ROOT16", pv::Bytes(16, 1)));
       },
       "invalid WASA root secret for 867051314767696:2@bot"},
  };
  for (const Failure& f : failures) {
    f.setup();
    auto r = cli->encryptWASAMessage(bg, bot, "MID", doc);
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().message(), f.want) << f.name;
  }

  WAWebProtobufsE2E::Message welcome;
  welcome.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REQUEST_WELCOME_MESSAGE);
  // The unusable 16-byte secret is still stored here, so success shows that this request does not
  // depend on it.
  auto plain = cli->encryptWASAMessage(bg, bot, "MID", welcome);
  ASSERT_TRUE(plain) << "a welcome request needs no secret";
  EXPECT_EQ(*plain, bytesOf(welcome.SerializeAsString()));

  const pv::Bytes root(32, 0x33);
  // This id takes over from ROOT16 for the same bot, and the target key's id below must name it.
  ASSERT_TRUE(device->ChatSettings->PutWASARootSecretID(bg, bot, "ROOT32"));
  ASSERT_TRUE(device->MsgSecrets->PutMessageSecret(bg, bot, jid("98765@lid"), "ROOT32", root));
  auto out = cli->encryptWASAMessage(bg, bot, "MID", doc);
  ASSERT_TRUE(out) << out.error().message();
  WAWebProtobufsE2E::Message env;
  ASSERT_TRUE(env.ParseFromArray(out->data(), static_cast<int>(out->size())));
  const auto& sem = env.secretencryptedmessage();
  EXPECT_EQ(sem.targetmessagekey().remotejid(), "867051314767696:2@bot");
  EXPECT_TRUE(sem.targetmessagekey().fromme());
  EXPECT_EQ(sem.targetmessagekey().id(), "ROOT32");
  ASSERT_EQ(sem.enciv().size(), 12u);

  // Unlike the bot's answer above, the info keeps the bot's device, \":2\". The additional data
  // names 98765@lid, the sender the root secret was stored under.
  pv::Bytes key = opensslHKDF(opensslHKDF(root, "Bot Message"), "MID98765@lid867051314767696:2@bot");
  auto opened = gcmOpen(key, bytesOf(sem.enciv()), bytesOf(sem.encpayload()), std::string("MID") + '\0' + "98765@lid");
  ASSERT_TRUE(opened);
  WAWebProtobufsE2E::Message inner;
  ASSERT_TRUE(inner.ParseFromArray(opened->data(), static_cast<int>(opened->size())));
  EXPECT_FALSE(inner.has_documentwithcaptionmessage());
  EXPECT_EQ(inner.documentmessage().filename(), "a.pdf") << "the captioned document goes out as a plain one";
  EXPECT_TRUE(inner.messagecontextinfo().botmetadata().has_capabilitymetadata());
}

}  // namespace
}  // namespace tandri::notiftest
