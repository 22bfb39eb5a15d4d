// The runtime rules that every record follows, on the records whose fields show each rule.
#include "tandri/proto/runtime.hpp"

#include "common/encoding.hpp"
#include "tandri/proto/waAICommon/WAWebProtobufsAICommon.pb.h"
#include "tandri/proto/waCommon/WACommon.pb.h"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/proto/runtime_log.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

namespace {

using namespace tandri::proto;
namespace E2E = WAWebProtobufsE2E;

std::string hex(const pv::Bytes& b) { return pv::hexEncode(b); }
pv::Bytes unhex(std::string_view s) { return pv::hexDecode(s).value(); }

std::string encodeHex(const Record& r) {
  auto bytes = encode(r);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message());
  return bytes ? hex(*bytes) : "";
}

// Zero values that are set are written and read back as present; unset fields are absent.
TEST(Runtime, PresenceOfZeroValues) {
  struct Case {
    const char* what;
    std::function<void(WACommon::MessageKey&)> set;
    const char* wire;
    std::function<bool(const WACommon::MessageKey&)> present;
  } cases[] = {
      {"bool false", [](auto& k) { k.set_fromme(false); }, "1000", [](auto& k) { return k.has_fromme(); }},
      {"empty string", [](auto& k) { k.set_id(""); }, "1a00", [](auto& k) { return k.has_id(); }},
      {"unset", [](auto&) {}, "", [](auto& k) { return k.has_fromme() || k.has_id() || k.has_remotejid(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WACommon::MessageKey key;
    c.set(key);
    EXPECT_EQ(encodeHex(key), c.wire);
    auto back = decodeAs<WACommon::MessageKey>(unhex(c.wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(c.present(*back), std::string(c.wire) != "");
  }
  WACommon::LimitSharing ls;
  ls.set_limitsharingsettingtimestamp(0);
  EXPECT_EQ(encodeHex(ls), "1800");
}

TEST(Runtime, UnsetEnumReadsAsFirstDeclaredValueAndStaysAbsent) {
  WACommon::Command cmd;
  EXPECT_EQ(cmd.commandtype(), WACommon::Command_CommandType_EVERYONE);
  EXPECT_FALSE(cmd.has_commandtype());
  EXPECT_EQ(encodeHex(cmd), "");
  E2E::ExtendedTextMessage ext;
  EXPECT_EQ(ext.previewtype(), E2E::ExtendedTextMessage_PreviewType_NONE);
}

TEST(Runtime, UndeclaredEnumNumberIsKeptPrintedAndWrittenAgain) {
  // previewType (field 10) = 9, which PreviewType does not declare.
  auto ext = decodeAs<E2E::ExtendedTextMessage>(unhex("5009"));
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->has_previewtype());
  EXPECT_EQ(ext->previewtype(), 9);
  EXPECT_EQ(ext->GetReflection()->GetUnknownFields(*ext).field_count(), 0);
  EXPECT_EQ(textForm(*ext), "previewType: 9");
  EXPECT_EQ(encodeHex(*ext), "5009");
  ext->set_previewtype(E2E::ExtendedTextMessage_PreviewType_VIDEO);
  EXPECT_EQ(textForm(*ext), "previewType: VIDEO");
  // A negative number travels as a ten-byte varint, like a proto2 enum.
  ext->set_previewtype(-1);
  EXPECT_EQ(encodeHex(*ext), "50ffffffffffffffffff01");
}

TEST(Runtime, UnknownFieldsSurviveAfterTheRecordsOwn) {
  // field 99 (varint 7) before field 1 (remoteJID "a"): re-encoding writes the known field first.
  auto key = decodeAs<WACommon::MessageKey>(unhex("9806070a0161"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->remotejid(), "a");
  EXPECT_EQ(encodeHex(*key), "0a0161980607");
  EXPECT_EQ(textForm(*key), "remoteJID: \"a\" 99: 7");
  auto copy = deepCopy(*key);
  EXPECT_EQ(encodeHex(copy), "0a0161980607");
}

E2E::VideoEndCard fullCard() {
  E2E::VideoEndCard card;
  card.set_username("u");
  card.set_caption("c");
  card.set_thumbnailimageurl("t");
  card.set_profilepictureurl("p");
  return card;
}

TEST(Runtime, RequiredFieldsFailEncodeAndDecodeAlsoWhenNested) {
  E2E::VideoEndCard card = fullCard();
  auto cardBytes = encode(card);
  ASSERT_TRUE(cardBytes);
  EXPECT_EQ(hex(*cardBytes), "0a0175120163" "1a0174" "220170");

  card.clear_caption();
  auto failed = encode(card);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(pv::is(failed.error(), ErrRequiredNotSet));
  EXPECT_NE(failed.error().message().find("caption"), std::string::npos) << failed.error().message();

  E2E::Message msg;
  *msg.mutable_extendedtextmessage()->add_endcardtiles() = card;
  auto nested = encode(msg);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(pv::is(nested.error(), ErrRequiredNotSet));

  // Bytes of a Message whose card lacks the caption: extendedTextMessage(6) { endCardTiles(36) {...} }.
  std::string tile = "0a0175" "1a0174" "220170";
  std::string ext = "a202" + pv::hexEncode(pv::Bytes{static_cast<uint8_t>(tile.size() / 2)}) + tile;
  std::string wire = "32" + pv::hexEncode(pv::Bytes{static_cast<uint8_t>(ext.size() / 2)}) + ext;
  E2E::Message decoded;
  auto st = decode(unhex(wire), decoded);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrRequiredNotSet));

  // The required check of a history record runs through the whole tree.
  WAWebProtobufsWeb::WebMessageInfo info;
  EXPECT_FALSE(encode(info));
  info.mutable_key()->set_id("x");
  EXPECT_TRUE(encode(info));
}

TEST(Runtime, PackedAndUnpackedRepeatedFieldsReadBothFormsAndWriteTheirOwn) {
  struct Case {
    const char* what;
    const char* input;
  } cases[] = {
      {"packed input", "1a03010203"},
      {"one per tag", "180118021803"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dlm = decodeAs<E2E::DeviceListMetadata>(unhex(c.input));
    ASSERT_TRUE(dlm);
    ASSERT_EQ(dlm->senderkeyindexes_size(), 3);
    EXPECT_EQ(dlm->senderkeyindexes(2), 3u);
    EXPECT_EQ(encodeHex(*dlm), "1a03010203");  // senderKeyIndexes is packed
  }
  // scanLengths (22) of ImageMessage is not packed: one element per tag, and it reads packed input.
  E2E::ImageMessage image;
  image.add_scanlengths(1);
  image.add_scanlengths(2);
  EXPECT_EQ(encodeHex(image), "b00101b00102");
  auto fromPacked = decodeAs<E2E::ImageMessage>(unhex("b201020102"));
  ASSERT_TRUE(fromPacked);
  EXPECT_EQ(fromPacked->scanlengths_size(), 2);
}

TEST(Runtime, OneofLastMemberWins) {
  // InteractiveAnnotation: location (2) then newsletter (3) on the wire.
  auto ann = decodeAs<E2E::InteractiveAnnotation>(unhex("1200" "1a00"));
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->action_case(), E2E::InteractiveAnnotation::kNewsletter);
  EXPECT_FALSE(ann->has_location());
  EXPECT_EQ(ann->location().degreeslatitude(), 0.0);
  ann->mutable_location();
  EXPECT_FALSE(ann->has_newsletter());
}

TEST(Runtime, EmptyRecordIsZeroBytesAndZeroBytesArePresentAndEmpty) {
  E2E::Message msg;
  EXPECT_EQ(encodeHex(msg), "");
  E2E::Message holder;
  holder.mutable_viewoncemessage()->mutable_message();
  EXPECT_EQ(encodeHex(holder), "aa02020a00");  // field 37 { field 1 {} }
  auto back = decodeAs<E2E::Message>(unhex("aa02020a00"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->viewoncemessage().has_message());
  // A record without fields still shows its presence as two bytes inside its parent.
  WAWebProtobufsAICommon::BotFeedbackMessage::SideBySideSurveyMetadata::SidebySideSurveyMetaAiAnalyticsData ad;
  ad.mutable_cardimpressionevent();
  EXPECT_EQ(encodeHex(ad), "3a00");
}

TEST(Runtime, DecodeReplacesAndRejectsMalformedInput) {
  WACommon::MessageKey key;
  key.set_participant("p");
  ASSERT_TRUE(decode(unhex("0a0161"), key));
  EXPECT_FALSE(key.has_participant());
  struct Case {
    const char* what;
    const char* wire;
  } cases[] = {
      {"length past end", "0a05616263"},
      {"truncated varint", "10ff"},
      {"wire type 7", "0f"},
      {"field number 0", "0000"},
  };
  for (const Case& c : cases) {
    auto st = decode(unhex(c.wire), key);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(pv::is(st.error(), ErrInvalidData)) << c.what;
  }
}

TEST(Runtime, DeepCopySharesNothing) {
  E2E::Message msg;
  msg.mutable_extendedtextmessage()->set_text("hello");
  std::unique_ptr<Record> copy = deepCopy(static_cast<const Record&>(msg));
  msg.mutable_extendedtextmessage()->set_text("changed");
  EXPECT_EQ(static_cast<E2E::Message&>(*copy).extendedtextmessage().text(), "hello");
  msg.Clear();
  EXPECT_EQ(encodeHex(msg), "");
}

TEST(Runtime, TextFormIsOneLineWithEnumNames) {
  WACommon::Command cmd;
  cmd.set_commandtype(WACommon::Command_CommandType_AI);
  cmd.set_offset(3);
  WACommon::MessageText text;
  text.set_text("a\nb");
  *text.add_commands() = cmd;
  EXPECT_EQ(textForm(text), "text: \"a\\nb\" commands { commandType: AI offset: 3 }");
}

// Message -> viewOnceMessage -> message -> ..., `records` records deep in all.
pv::Bytes nested(int records) {
  pv::Bytes inner;
  for (int level = records - 1; level >= 1; --level) {
    bool futureProof = level % 2 == 1;  // odd levels are the FutureProofMessage wrappers
    pv::Bytes out;
    if (futureProof) {
      out = {0xaa, 0x02};  // Message.viewOnceMessage (37)
    } else {
      out = {0x0a};  // FutureProofMessage.message (1)
    }
    size_t n = inner.size();
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out.push_back(n ? (b | 0x80) : b);
    } while (n);
    out.insert(out.end(), inner.begin(), inner.end());
    inner = std::move(out);
  }
  return inner;
}

// Runs fn on a thread with a stack of `bytes`.
void onStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Runtime, NestingUpToTheLimitDecodesAndBeyondFails) {
  // Records this deep are destroyed on their owner's stack; sanitizer builds need far more of it
  // than the default, so the owner here gets a large one.
  onStack(256u << 20, [] {
    auto ok = nested(kMaxDepth);
    E2E::Message msg;
    ASSERT_TRUE(decode(ok, msg));
    EXPECT_TRUE(encode(msg));
    EXPECT_EQ(deepCopy(msg).ByteSizeLong(), ok.size());
    auto st = decode(nested(kMaxDepth + 1), msg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), ErrInvalidData));
    // A caller on a small stack still decodes the deepest accepted input.
    E2E::Message deep;
    pv::Status small;
    onStack(256 * 1024, [&] { small = decode(ok, deep); });
    EXPECT_TRUE(small);
    EXPECT_TRUE(deep.viewoncemessage().message().has_viewoncemessage());
  });
}

TEST(Runtime, RuntimeLogLinesGoToTheSink) {
  std::string seen;
  setRuntimeLogSink([&](RuntimeLogLevel level, std::string_view, int, std::string_view message) {
    if (level == RuntimeLogLevel::Warning) seen = std::string(message);
  });
  GOOGLE_LOG(WARNING) << "routed";
  setRuntimeLogSink(nullptr);
  EXPECT_EQ(seen, "routed");
}

}  // namespace
