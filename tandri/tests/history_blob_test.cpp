// The history blob reader: the checking pass, the conversations one at a time and the whole
// record give what decoding the inflated record at once gives, and every pass refuses a broken
// blob with the same error, a stream error before a decoding one.
#include "tandri/history_blob.hpp"

#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tandri {
namespace {

using WAWebProtobufsHistorySync::Conversation;
using WAWebProtobufsHistorySync::HistorySync;

pv::Bytes zlibOf(const std::string& raw) {
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  pv::Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(len);
  return out;
}

std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

// Conversations between and after the other fields, as a phone may order them, with messages
// large enough that a conversation spans several inflate windows.
HistorySync sample() {
  HistorySync hs;
  hs.set_synctype(HistorySync::FULL);
  hs.set_chunkorder(7);
  hs.set_progress(60);
  for (int i = 0; i < 5; ++i) {
    auto* c = hs.add_conversations();
    c->set_id("4915" + std::to_string(i) + "@s.whatsapp.net");
    for (int j = 0; j < 3; ++j) {
      auto* m = c->add_messages()->mutable_message();
      m->mutable_key()->set_id("M" + std::to_string(j));
      m->mutable_message()->set_conversation(std::string(30000 + i, static_cast<char>('a' + j)));
    }
  }
  auto* p = hs.add_pushnames();
  p->set_id("4915000@s.whatsapp.net");
  p->set_pushname("Ann");
  auto* m = hs.add_phonenumbertolidmappings();
  m->set_pnjid("4915000@s.whatsapp.net");
  m->set_lidjid("77@lid");
  hs.set_nctsalt("salt");
  return hs;
}

TEST(HistoryBlob, PassesGiveWhatTheWholeRecordHolds) {
  const HistorySync hs = sample();
  // Fields in an order of their own: the chunk order and two conversations first, the rest after.
  std::string raw;
  {
    HistorySync front, back = hs;
    front.set_chunkorder(hs.chunkorder());
    back.clear_chunkorder();
    back.clear_conversations();
    for (int i = 0; i < hs.conversations_size(); ++i) *(i < 2 ? front.add_conversations() : back.add_conversations()) = hs.conversations(i);
    raw = front.SerializePartialAsString() + back.SerializeAsString();  // concatenation merges, keeping the order
  }
  HistoryBlob blob(zlibOf(raw), 1 << 20);

  auto header = blob.scan();
  ASSERT_TRUE(header) << header.error().message();
  HistorySync want = hs;
  want.clear_conversations();
  EXPECT_EQ((*header)->SerializeAsString(), want.SerializeAsString());

  for (int pass = 0; pass < 2; ++pass) {  // the blob reads the same every time
    std::vector<std::string> seen;
    ASSERT_TRUE(blob.forEachConversation([&](const Conversation& c) {
      seen.push_back(c.SerializeAsString());
      return pv::Status{};
    }));
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], hs.conversations(i).SerializeAsString()) << i;
  }

  int calls = 0;
  auto stopped = blob.forEachConversation([&](const Conversation&) {
    ++calls;
    return calls == 2 ? pv::Status(pv::fail("enough")) : pv::Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 2);

  auto whole = blob.decodeAll();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ((*whole)->SerializeAsString(), hs.SerializeAsString());
}

TEST(HistoryBlob, BrokenBlobsAreRefusedByEveryPass) {
  const std::string good = sample().SerializeAsString();
  HistorySync noID = sample();
  noID.mutable_conversations(3)->clear_id();
  noID.mutable_conversations(3)->mutable_messages(1)->mutable_message()->clear_key();
  const pv::Bytes goodZ = zlibOf(good);
  pv::Bytes cut(goodZ.begin(), goodZ.begin() + static_cast<std::ptrdiff_t>(goodZ.size() / 2));
  // A conversation that claims 400 MiB and brings ten bytes.
  const std::string claims = "\x12" + varint(400u << 20) + std::string(10, 'x');
  // A record that stops decoding early, in a stream that is cut later: the stream's error.
  pv::Bytes badThenCut = zlibOf("\xff\xff\xff\xff" + good);
  badThenCut.resize(badThenCut.size() - 8);
  struct Case {
    const char* name;
    pv::Bytes blob;
    std::string want;  // the error's start
  };
  const Case cases[] = {
      {"empty", {}, "failed to prepare to decompress: EOF"},
      {"no zlib header", pv::toBytes("plain text"), "failed to prepare to decompress: zlib: invalid header"},
      {"cut short", cut, "failed to decompress: unexpected EOF"},
      {"inflates past the bound", zlibOf(std::string(1100000, 'A')), "failed to decompress: inflated history sync blob exceeds 1048576 bytes"},
      {"not a record", zlibOf("\xff\xff\xff\xff"), "failed to unmarshal: proto: cannot parse invalid wire-format data"},
      {"a conversation claims more than the stream holds", zlibOf(claims),
       "failed to unmarshal: proto: cannot parse invalid wire-format data"},
      {"conversations as a number", zlibOf("\x10\x01"), "failed to unmarshal: proto: cannot parse invalid wire-format data"},
      {"a conversation without its required fields", zlibOf(noID.SerializePartialAsString()),
       "failed to unmarshal: proto: required field not set in WAWebProtobufsHistorySync.HistorySync: conversations[3].ID, "
       "conversations[3].messages[1].message.key"},
      {"a record without its sync type", zlibOf(std::string("\x1a\x00", 2)),
       "failed to unmarshal: proto: required field not set in WAWebProtobufsHistorySync.HistorySync: syncType, "
       "statusV3Messages[0].key"},
      {"a decoding error, then a cut stream", badThenCut, "failed to decompress: "},
  };
  for (const Case& c : cases) {
    HistoryBlob blob(c.blob, 1 << 20);
    auto scanned = blob.scan();
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error().message().rfind(c.want, 0), 0u) << c.name << ": " << scanned.error().message();
    auto whole = blob.decodeAll();
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error().message(), scanned.error().message()) << c.name;
    auto streamed = blob.forEachConversation([](const Conversation&) { return pv::Status{}; });
    ASSERT_FALSE(streamed) << c.name;
    EXPECT_EQ(streamed.error().message(), scanned.error().message()) << c.name;
  }
}

}  // namespace
}  // namespace tandri
