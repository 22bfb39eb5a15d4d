// Version-checked opening of the interoperability envelopes, the franking tag, the resend envelope
// and the stanza attributes of a resent message. Expected bytes come from `protoc --encode` over
// the same schema files, HMAC values from an independent HMAC-SHA256.
#include "tandri/proto/application_sub.hpp"
#include "tandri/proto/envelope.hpp"
#include "tandri/proto/media_transport.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/subprotocol.hpp"

#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tandri::proto;
using CA = WAConsumerApplication::ConsumerApplication;

pv::Bytes unhex(std::string_view s) { return pv::hexDecode(s).value(); }

// The application payload is present even when `inner` is empty, so a test that uses this differs
// from one with a bare Payload only by having a sub-protocol with an explicit version.
WAMsgTransport::MessageTransport::Payload payloadAt(int32_t version, std::string_view inner = "") {
  WAMsgTransport::MessageTransport::Payload p;
  p.mutable_applicationpayload()->set_payload(std::string(inner));
  p.mutable_applicationpayload()->set_version(version);
  return p;
}

// Each case runs one opener against a wrong or absent version. The cases return the error itself,
// so openers with different result types fit in one table.
TEST(Envelope, VersionMismatchNamesVersionRecordAndExpected) {
  struct Case {
    const char* what;
    std::function<pv::Error()> run;
    const char* text;
  } cases[] = {
      {"DecodeFB without payload", [] { return DecodeFB(nullptr).error(); },
       "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)"},
      {"DecodeFB payload without applicationPayload",
       [] {
         // The payload exists but has no sub-protocol, which must read as version 0, the same as
         // passing no payload at all.
         WAMsgTransport::MessageTransport::Payload p;
         return DecodeFB(&p).error();
       },
       "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)"},
      {"DecodeIG at version 2",
       [] {
         // The version is refused before any decoding, so what these inner bytes hold has no
         // bearing on the expected error.
         auto p = payloadAt(2, "\x0a\x00");
         return DecodeIG(&p).error();
       },
       "unsupported subprotocol version 2 in *instamadilloTransportPayload.TransportPayload (expected 3)"},
      {"consumer application at version 2",
       [] {
         WACommon::SubProtocol sub;
         sub.set_version(2);
         return Unmarshal<CA>(&sub, ConsumerApplicationVersion).error();
       },
       "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {"armadillo at version 0",
       [] {
         // The version is left unset and reads as 0, so an empty sub-protocol fails here instead
         // of opening as an empty record.
         WACommon::SubProtocol sub;
         return Unmarshal<WAArmadilloApplication::Armadillo>(&sub, ArmadilloApplicationVersion).error();
       },
       "unsupported subprotocol version 0 in *waArmadilloApplication.Armadillo (expected 1)"},
      {"nested record type",
       [] {
         // Two levels of nesting show that each dot after the package becomes an underscore, while
         // the dot between folder and record name stays.
         return Unmarshal<WAMsgTransport::MessageTransport::Protocol::Integral>(nullptr, 1).error();
       },
       "unsupported subprotocol version 0 in *waMsgTransport.MessageTransport_Protocol_Integral (expected 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pv::Error err = c.run();
    // The sentinel is matched through the wrapping, and the whole text is compared as well,
    // because it carries the version found, the type name and the version expected.
    EXPECT_TRUE(pv::is(err, ErrUnsupportedVersion));
    EXPECT_EQ(err.message(), c.text);
  }
  EXPECT_EQ(ErrUnsupportedVersion.message(), "unsupported subprotocol version");
}

// Once the version matches, the outcome depends on the payload bytes alone: nothing to decode
// succeeds, well-formed bytes follow protobuf's merge rules, and malformed bytes give the
// decoder's own error.
TEST(Envelope, MatchingVersionDecodesWithTheRuntimesRules) {
  // Empty or absent payload at the right version: an empty record, no error.
  auto p = payloadAt(2);
  auto app = DecodeFB(&p);
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->has_payload());

  // A version-3 payload holding add then delete: the member read last wins.
  auto ig = payloadAt(3, std::string("\x0a\x00\x12\x00", 4));
  // The bytes are field 1 with length 0, then field 2 with length 0. Both belong to one oneof, so
  // reading the second clears the first. The explicit length of 4 above is needed because a plain
  // literal would end at its first zero byte.
  auto tp = DecodeIG(&ig);
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->transportPayload_case(), InstamadilloTransportPayload::TransportPayload::kDelete);

  // Bytes that do not decode: the runtime's error, not the version error.
  auto bad = payloadAt(2, "\x0a\x05");
  // 0a opens length-delimited field 1 and 05 promises five bytes, but none follow.
  auto err = DecodeFB(&bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(pv::is(err.error(), ErrInvalidData));
  EXPECT_FALSE(pv::is(err.error(), ErrUnsupportedVersion));

  // Unmarshal and marshalSubProtocol are inverse; the stored form matches protoc's encoding.
  WAMsgApplication::MessageApplication fb;
  ASSERT_TRUE(marshalSubProtocol(CA(), ConsumerApplicationVersion,
                                 *fb.mutable_payload()->mutable_subprotocol()->mutable_consumermessage()));
  // Read from the outside in: 0a 08 is the payload, 22 06 its sub-protocol, 12 04 the consumer
  // message. Inside that, 0a 00 is the empty inner encoding, written although it has no bytes, and
  // 10 01 is version 1.
  EXPECT_EQ(pv::hexEncode(encode(fb).value()), "0a08220612040a001001");
  auto opened = Unmarshal<CA>(&fb.payload().subprotocol().consumermessage(), ConsumerApplicationVersion);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->ByteSizeLong(), 0u);
}

// The encoded bytes are checked beside the tag because the tag is computed over exactly those
// bytes; a change in serialization would change the tag too.
TEST(Envelope, FrankingTagIsHmacOverTheEncodedApplication) {
  WAMsgApplication::MessageApplication app;
  // Touching the sub-record makes it present, so it encodes as 0a 00 instead of vanishing.
  app.mutable_payload();
  auto noKey = encodeFranked(app);
  ASSERT_TRUE(noKey);
  EXPECT_EQ(pv::hexEncode(noKey->encoded), "0a00");
  EXPECT_EQ(pv::hexEncode(noKey->frankingTag), "05d95b9dd7f9c28f27030374e041f932b0dc420df57ae959e17a167606f3e9d5");

  WAMsgApplication::MessageApplication keyed;
  keyed.mutable_metadata()->set_frankingkey("k");
  auto withKey = encodeFranked(keyed);
  ASSERT_TRUE(withKey);
  // 12 03 is the metadata, 42 01 the franking key field and 6b the letter k, so the key is itself
  // part of the bytes that the tag covers.
  EXPECT_EQ(pv::hexEncode(withKey->encoded), "120342016b");
  EXPECT_EQ(pv::hexEncode(withKey->frankingTag), "61a3fa5a6e111262921ed5d7061cd15af74299dafab3e8b19f6ec728dca9d834");
}

TEST(Envelope, ResendEnvelope) {
  ResendEnvelope in;
  in.application = unhex("1200");
  in.chat = "120363@g.us";
  in.groupChat = true;
  in.senderKeyDistribution = unhex("0102");
  in.paddingRandom = 0xf3;  // low bits 3: three padding bytes of value 3
  auto env = buildResendEnvelope(in);
  // Presence matters here, not the value: the field is written as 18 00 in the bytes below,
  // although it is zero.
  EXPECT_TRUE(env.payload().has_futureproof());
  // protoc --encode of the same envelope in text form.
  EXPECT_EQ(pv::hexEncode(encode(env).value()),
            "0a0a0a060a02120010021800121c0a050a03030303121312110a0b31323033363340672e757312020102");

  // The random values cover the padding rule: the low four bits give the length, and 0x10, whose
  // low bits are zero, gives 15 rather than no padding. The flags show that the DSM appears only
  // for a one-to-one chat sent from an own device, and the SKDM only when a distribution is
  // supplied.
  struct Case {
    const char* what;
    bool group, ownDevice, skdm;
    uint8_t random;
    size_t padding;
    bool wantDSM, wantSKDM;
  } cases[] = {
      {"one-to-one, other device", false, false, false, 0x01, 1, false, false},
      {"one-to-one, own device", false, true, false, 0x10, 15, true, false},
      {"group without distribution", true, true, false, 0x0f, 15, false, false},
      {"group with distribution", true, false, true, 0x07, 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResendEnvelope r;
    r.application = unhex("0a00");
    r.chat = c.group ? "1@g.us" : "1@s.whatsapp.net";
    r.groupChat = c.group;
    r.fromOwnDevice = c.ownDevice;
    if (c.skdm) r.senderKeyDistribution = unhex("33");
    r.paddingRandom = c.random;
    auto e = buildResendEnvelope(r);
    const auto& padding = e.protocol().integral().padding();
    // Every padding byte holds the padding length, so 0x07 yields seven bytes of value 7.
    EXPECT_EQ(padding, std::string(c.padding, static_cast<char>(c.padding)));
    EXPECT_EQ(e.protocol().integral().has_dsm(), c.wantDSM);
    if (c.wantDSM) {
      EXPECT_EQ(e.protocol().integral().dsm().destinationjid(), r.chat);
    }
    // The ancillary part is present even when it carries no distribution.
    EXPECT_TRUE(e.protocol().has_ancillary());
    EXPECT_EQ(e.protocol().ancillary().has_skdm(), c.wantSKDM);
    EXPECT_EQ(e.payload().applicationpayload().version(), FBMessageApplicationVersion);
    // Opening the built payload again proves that the application bytes went in unaltered enough
    // to decode: 0a 00 comes back as a present, empty payload.
    auto back = DecodeFB(&e.payload());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->has_payload());
  }
}

// Each expected value is compared as a whole, so attributes that should stay empty are checked
// too. Most cases select a content member without filling it in, which shows that the choice rests
// on which member is set.
TEST(Envelope, StanzaAttributesOfAConsumerApplication) {
  auto content = [](std::function<void(CA::Content&)> f) {
    CA app;
    f(*app.mutable_payload()->mutable_content());
    return app;
  };
  auto revoke = [](std::optional<bool> fromMe) {
    CA app;
    auto* key = app.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key();
    // Without a value the field stays absent, so the table can check that an absent fromMe is
    // treated like false and gives "8", while true gives "7".
    if (fromMe) key->set_fromme(*fromMe);
    return app;
  };
  struct Case {
    const char* what;
    CA app;
    messageAttrs want;
  } cases[] = {
      {"no payload", CA(), {"text", "", "", "", ""}},
      {"message text", content([](auto& c) { c.mutable_messagetext(); }), {"text", "", "", "", ""}},
      {"image", content([](auto& c) { c.mutable_imagemessage(); }), {"media", "image", "", "", ""}},
      {"audio, PTT absent", content([](auto& c) { c.mutable_audiomessage(); }), {"media", "audio", "", "", ""}},
      {"audio, PTT false", content([](auto& c) { c.mutable_audiomessage()->set_ptt(false); }), {"media", "audio", "", "", ""}},
      {"audio, PTT true", content([](auto& c) { c.mutable_audiomessage()->set_ptt(true); }), {"media", "ptt", "", "", ""}},
      {"live location", content([](auto& c) { c.mutable_livelocationmessage(); }), {"media", "location", "", "", ""}},
      {"contact", content([](auto& c) { c.mutable_contactmessage(); }), {"media", "vcard", "", "", ""}},
      {"contacts array", content([](auto& c) { c.mutable_contactsarraymessage(); }), {"media", "contact_array", "", "", ""}},
      {"view once video", content([](auto& c) { c.mutable_viewoncemessage()->mutable_videomessage(); }),
       {"media", "video", "", "", ""}},
      {"view once empty", content([](auto& c) { c.mutable_viewoncemessage(); }), {"text", "", "", "", ""}},
      {"reaction", content([](auto& c) { c.mutable_reactionmessage(); }), {"reaction", "", "", "hide", ""}},
      {"poll creation", content([](auto& c) { c.mutable_pollcreationmessage(); }), {"poll", "", "", "", "creation"}},
      {"poll update", content([](auto& c) { c.mutable_pollupdatemessage(); }), {"poll", "", "", "hide", "vote"}},
      {"edit", content([](auto& c) { c.mutable_editmessage(); }), {"text", "", "1", "hide", ""}},
      {"group invite", content([](auto& c) { c.mutable_groupinvitemessage(); }), {"text", "", "", "", ""}},
      {"revoke own", revoke(true), {"text", "", "7", "hide", ""}},
      {"revoke other", revoke(false), {"text", "", "8", "hide", ""}},
      {"revoke without fromMe", revoke(std::nullopt), {"text", "", "8", "hide", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(attrsOf(c.app), c.want);
  }
  // These two kinds are checked with empty records: an Armadillo counts as a media document, while
  // a MultiDevice gets plain text attributes.
  EXPECT_EQ(attrsOf(MessageApplicationSub(WAArmadilloApplication::Armadillo())),
            (messageAttrs{"media", "document", "", "", ""}));
  EXPECT_EQ(attrsOf(MessageApplicationSub(WAMultiDevice::MultiDevice())), (messageAttrs{"text", "", "", "", ""}));
}

}  // namespace

namespace {

// Media transports follow the same version rule as the envelopes: storing one stamps its version,
// and opening it checks that version.
TEST(Envelope, MediaSubProtocolsOpenAtVersionOne) {
  using namespace tandri::proto;
  WAMediaTransport::ImageTransport t;
  t.mutable_integral()->mutable_transport()->mutable_integral()->set_directpath("/p");
  ConsumerApplication::ImageMessage img;
  ASSERT_TRUE(Set(img, t));
  EXPECT_EQ(img.image().version(), ImageTransportVersion);
  auto back = Decode(img);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->integral().transport().integral().directpath(), "/p");

  RavenMessage raven;
  // No video has been stored yet, so the absent sub-protocol reads as version 0 and fails.
  EXPECT_TRUE(pv::is(DecodeVideoMessage(raven).error(), ErrUnsupportedVersion));
  ASSERT_TRUE(SetImageMessage(raven, t));
  EXPECT_TRUE(DecodeImageMessage(raven));
  // Only the version changes. The payload that decoded a line earlier is now refused, so the
  // failure comes from the version check alone.
  raven.mutable_imagemessage()->set_version(2);
  EXPECT_TRUE(pv::is(DecodeImageMessage(raven).error(), ErrUnsupportedVersion));
}

}  // namespace
