// Byte-exact encodings that peers rely on, enum look-ups and JSON, and the shared read operations.
#include "tandri/proto/capabilities.hpp"
#include "tandri/proto/enums.hpp"
#include "tandri/proto/runtime.hpp"

#include "common/encoding.hpp"
#include "tandri/proto/instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "tandri/proto/instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.pb.h"
#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waServerSync/WAWebProtobufsServerSync.pb.h"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"

#include <gtest/gtest.h>

namespace {

using namespace tandri::proto;

std::string encodeHex(const Record& r) { return pv::hexEncode(encode(r).value()); }
pv::Bytes unhex(std::string_view s) { return pv::hexDecode(s).value(); }

// Comparing hex instead of decoded fields catches changes that a round trip would hide, such as a
// dropped zero value, a different field order or unpacked numbers.
TEST(Records, ByteExactEncodings) {
  // The client hello: 12 22 0A 20 and the 32-byte ephemeral key (as protoc --encode gives it).
  WAWebProtobufsWa6::HandshakeMessage hello;
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
  hello.mutable_clienthello()->set_ephemeral(key);
  auto bytes = encode(hello).value();
  // Two tag-and-length pairs of 2 bytes each plus the 32-byte key make 36; the outer length 0x22
  // is 34, the inner pair and the key.
  EXPECT_EQ(bytes.size(), 36u);
  EXPECT_EQ(pv::hexEncode(bytes), "12220a20000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // Zero values the client sets are written (bytes as protoc --encode gives them).
  WAWebProtobufsWa6::ClientPayload payload;
  payload.mutable_useragent()->set_releasechannel(WAWebProtobufsWa6::ClientPayload_UserAgent_ReleaseChannel_RELEASE);
  payload.mutable_useragent()->set_manufacturer("");
  payload.mutable_webinfo()->set_websubplatform(0);
  payload.set_passive(false);
  // Fields come out by number, not in the order they were set: 18 00 is passive, 2a 04 the user
  // agent with an empty manufacturer (32 00) and release channel 0 (50 00), and 32 02 the web info
  // with its zero (20 00).
  EXPECT_EQ(encodeHex(payload), "1800" "2a0432005000" "32022000");

  InstamadilloAddMessage::AddMessageContent like;
  like.mutable_like();
  EXPECT_EQ(encodeHex(like), "1200");

  InstamadilloCoreTypeMedia::StaticPhoto photo;
  for (int v : {1, 2, 3}) photo.add_scanlengths(v);
  // The numbers are packed: one tag 22, the length 03, then the three values, rather than a tag
  // for each value.
  EXPECT_EQ(encodeHex(photo), "2203010203");

  // 32-bit colours travel as fixed-width little-endian values (wire type 5).
  WAConsumerApplication::ConsumerApplication::StatusTextMesage status;
  status.set_textargb(0x11223344);
  // The tag 35 is field 6 with wire type 5, and the lowest byte, 44, comes first.
  EXPECT_EQ(encodeHex(status), "3544332211");

  // StatusPSA numbers its fields 44 and 45: campaignID on field 1 is an unknown field and leaves the
  // required campaignID unset.
  EXPECT_TRUE(decodeAs<WAWebProtobufsWeb::StatusPSA>(unhex("e00207")));
  EXPECT_FALSE(decodeAs<WAWebProtobufsWeb::StatusPSA>(unhex("0807")));
}

TEST(Records, EnumNamesBothWays) {
  const EnumDescriptor* stub = findEnum("WAWebProtobufsWeb.WebMessageInfo.StubType");
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(enumText(stub, 293), "GROUP_CUSTOM_REACTIONS");
  // A number without a name falls back to its decimal text, whereas enumName reports that there is
  // none.
  EXPECT_EQ(enumText(stub, 229), "229");
  EXPECT_FALSE(enumName(stub, 229));
  EXPECT_EQ(enumNumber(stub, "REVOKE"), 1);
  // Name look-up is case-sensitive.
  EXPECT_FALSE(enumNumber(stub, "revoke"));
  const EnumDescriptor* biz = findEnum("WAWebProtobufsWeb.WebMessageInfo.BizPrivacyStatus");
  // value(1) goes by position in the declaration, so it must not be used to look up a number: FB
  // stands at index 1 but has number 2.
  EXPECT_EQ(biz->value(1)->name(), "FB");  // declared out of numeric order
  EXPECT_EQ(enumNumber(biz, "FB"), 2);
  EXPECT_EQ(enumText(findEnum("WAWebProtobufsHistorySync.HistorySync.HistorySyncType"), 7), "7");
}

// Names and whole numbers are accepted, and a number need not be a declared value: 77 passes
// through. null gives 0. 2147483648 is one past the int32_t maximum and fails. An unknown name is
// an "invalid value"; other bad input is an "invalid input", and both errors quote the text as
// given.
TEST(Records, EnumFromJSON) {
  const EnumDescriptor* e = findEnum("WACommon.Command.CommandType");
  struct Case {
    const char* json;
    std::optional<int32_t> want;
    const char* error;
  } cases[] = {
      {R"("SILENT")", 2, nullptr},
      {"3", 3, nullptr},
      {"77", 77, nullptr},
      {"-5", -5, nullptr},
      {"null", 0, nullptr},
      {R"("NOPE")", std::nullopt, "invalid value for enum WACommon.Command.CommandType: \"NOPE\""},
      {"2147483648", std::nullopt, "invalid input for enum WACommon.Command.CommandType: 2147483648"},
      {"1.5", std::nullopt, "invalid input for enum WACommon.Command.CommandType: 1.5"},
      {"", std::nullopt, "invalid input for enum WACommon.Command.CommandType: "},
      {"true", std::nullopt, "invalid input for enum WACommon.Command.CommandType: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = enumFromJSON(e, c.json);
    // This tests whether a number is expected, not whether it is non-zero, so the null case with
    // its expected 0 takes the success branch.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Records, DownloadableMediaAndEncryptedAddOn) {
  WAWebProtobufsE2E::ImageMessage image;
  image.set_directpath("/v/t62");
  image.set_mediakey("key");
  image.set_filesha256("plain");
  static_assert(DownloadableMessage<WAWebProtobufsE2E::ImageMessage>);
  static_assert(DownloadableMessage<WAWebProtobufsServerSync::ExternalBlobReference>);
  static_assert(DownloadableMessage<WAWebProtobufsE2E::HistorySyncNotification>);
  static_assert(!DownloadableMessage<WAWebProtobufsE2E::ExtendedTextMessage>);  // only mediaKey
  static_assert(EncryptedAddOn<WAWebProtobufsE2E::EncReactionMessage>);
  auto viaType = DownloadableMedia::of(image);
  // The cast hides the concrete type and picks the overload that finds the fields at run time.
  // That one can fail, so its result is checked before use, and both routes must agree.
  auto viaReflection = DownloadableMedia::of(static_cast<const Record&>(image));
  ASSERT_TRUE(viaReflection);
  for (const DownloadableMedia& m : {viaType, *viaReflection}) {
    EXPECT_EQ(m.directPath, "/v/t62");
    EXPECT_EQ(pv::text(m.MediaKey), "key");
    EXPECT_EQ(pv::text(m.fileSHA256), "plain");
    // A hash that was not set reads as empty instead of making the look-up fail.
    EXPECT_TRUE(m.fileEncSHA256.empty());
  }
  // A media key alone does not make a record downloadable; the run-time check must agree with the
  // static_assert above.
  EXPECT_FALSE(DownloadableMedia::of(static_cast<const Record&>(WAWebProtobufsE2E::ExtendedTextMessage())));

  WAWebProtobufsE2E::EncReactionMessage sealed;
  sealed.set_enciv("iv");
  EXPECT_EQ(pv::text(GetEncIV(sealed)), "iv");
  EXPECT_TRUE(GetEncPayload(sealed).empty());
}

}  // namespace
