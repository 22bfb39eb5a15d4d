/*
 * Checks the plain record types by building or parsing small values and comparing single fields.
 * The first test works on records filled in memory, while the other two feed JSON text to the
 * parsers and then read the result. ASSERT guards the spots where later lines dereference the
 * parsed value, so a failed parse ends that test with its error message instead of touching an
 * absent result.
 */
#include "tandri/types/group.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/newsletter.hpp"
#include "tandri/types/user.hpp"

#include <gtest/gtest.h>

using namespace tandri;

TEST(MessageRecords, SourceStringAndReceiptDebugForm) {
  MessageSource s;
  s.Chat = NewJID("1", DefaultUserServer);
  s.Sender = s.Chat;
  EXPECT_EQ(s.SourceString(), "1@s.whatsapp.net");
  // Until here sender and chat are equal and print as one address; a device number alone makes
  // them differ, which brings in the "in" form.
  s.Sender.Device = 2;
  EXPECT_EQ(s.SourceString(), "1:2@s.whatsapp.net in 1@s.whatsapp.net");

  EXPECT_EQ(GoString(ReceiptTypeDelivered), "types.ReceiptTypeDelivered");
  EXPECT_EQ(GoString(ReceiptTypePlayed), "types.ReceiptTypePlayed");
  // A value without a named constant prints as a constructor call with its text quoted, and a
  // quote inside that text is escaped.
  EXPECT_EQ(GoString(ReceiptType("server-error")), "types.ReceiptType(\"server-error\")");
  EXPECT_EQ(GoString(ReceiptType("a\"b")), "types.ReceiptType(\"a\\\"b\")");

  MessageInfo info;
  // An unset optional keeps "not given" apart from an explicit false.
  EXPECT_FALSE(info.MsgMetaInfo.DeprecatedLIDSession.has_value());
  EXPECT_EQ(info.DeviceSentMeta, nullptr);
}

TEST(UserRecords, PrivacyFieldsAndPasskeyJSON) {
  // field() returns a pointer into p, so the write through it must show up in the named member.
  PrivacySettings p;
  *p.field("readreceipts") = PrivacySettingNone;
  EXPECT_EQ(p.ReadReceipts, PrivacySettingNone);
  EXPECT_EQ(p.field("unknown"), nullptr);

  auto key = parseWebAuthnPublicKey(
      R"({"challenge":"AQID","timeout":60000,"rpId":"x.com","allowCredentials":[{"id":"_-8","type":"public-key","transports":["hybrid"]}],
          "userVerification":"required","extensions":{"a":{"b":1}}})");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->Challenge, (pv::Bytes{1, 2, 3}));
  EXPECT_EQ(key->Timeout, 60000);
  // "_-8" holds the 6-bit values 63, 62 and 60, which give 0xFF and 0xEF with two spare bits.
  EXPECT_EQ(key->AllowCredentials.at(0).ID, (pv::Bytes{0xFF, 0xEF}));
  EXPECT_EQ(key->AllowCredentials.at(0).Transports, std::vector<std::string>{"hybrid"});
  EXPECT_EQ(key->Extensions.at("a"), R"({"b":1})");
  // Padded or standard-alphabet challenges do not decode.
  EXPECT_FALSE(parseWebAuthnPublicKey(R"({"challenge":"AQI="})").has_value());
  EXPECT_FALSE(parseWebAuthnPublicKey(R"({"challenge":"+/8"})").has_value());
}

TEST(NewsletterRecords, MetadataJSON) {
  auto m = parseNewsletterMetadata(R"({"id":"123@newsletter","state":{"type":"ACTIVE"},
      "thread_metadata":{"creation_time":"1700000000","invite":"inv","name":{"text":"N","update_time":"1700000000000000"},
        "subscribers_count":"42","verification":"VERIFIED","picture":{"url":"u","hash":"AQI="},"preview":{"id":"p"},
        "settings":{"reaction_codes":{"value":"ALL"}}},
      "viewer_metadata":{"mute":"ON","role":"Subscriber"}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ID, NewJID("123", "newsletter"));
  EXPECT_EQ(m->State.Type, "active");
  EXPECT_EQ(m->ThreadMeta.CreationTime, TimePoint{} + std::chrono::seconds(1700000000));
  // The name's update_time counts microseconds, while creation_time counts seconds, so
  // 1700000000000000 and 1700000000 must give the same instant.
  EXPECT_EQ(m->ThreadMeta.Name.UpdateTime, TimePoint{} + std::chrono::seconds(1700000000));
  EXPECT_EQ(m->ThreadMeta.SubscriberCount, 42);
  EXPECT_EQ(m->ThreadMeta.VerificationState, "verified");
  EXPECT_EQ(m->ThreadMeta.Picture->Hash, (pv::Bytes{1, 2}));
  EXPECT_EQ(m->ThreadMeta.Preview.ID, "p");
  EXPECT_EQ(m->ThreadMeta.Settings.ReactionCodes.Value, "ALL");  // kept as received
  ASSERT_NE(m->ViewerMeta, nullptr);
  EXPECT_EQ(m->ViewerMeta->Role, "subscriber");

  for (const char* zero : {R"({"thread_metadata":{"creation_time":"0"}})", R"({"thread_metadata":{"creation_time":""}})"})
    EXPECT_EQ(parseNewsletterMetadata(zero)->ThreadMeta.CreationTime, TimePoint{});
  auto badTime = parseNewsletterMetadata(R"({"thread_metadata":{"creation_time":"soon"}})");
  ASSERT_FALSE(badTime.has_value());
  EXPECT_TRUE(badTime.error().message().starts_with("jsontime: ")) << badTime.error().message();
  auto badID = parseNewsletterMetadata(R"({"id":"1.2.3@newsletter"})");
  ASSERT_FALSE(badID.has_value());
  // The error text of the address parser comes through without a prefix, unlike the "jsontime: "
  // one above.
  EXPECT_EQ(badID.error().message(), "unexpected number of dots in JID");
  EXPECT_EQ(parseNewsletterMetadata(R"({"viewer_metadata":null})")->ViewerMeta, nullptr);
}
