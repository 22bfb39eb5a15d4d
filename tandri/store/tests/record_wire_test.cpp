// The converter works on the records' wire form without protobuf message objects and reads the
// writer's own texts on a road of their own. Protobuf's generated classes for the same schema are
// the outside truth here: whatever they accept the converter accepts and reads alike, whatever
// they refuse it refuses, and the bytes it writes are the bytes they serialise. The fast and the
// general JSON reader must read every text alike.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/encoding.hpp"
#include "tandri/store/record_wire.hpp"
#include "tandri/store/signal_record_json.hpp"
#include "tandri/store/signal_storage.pb.h"

namespace tandri::store {
namespace {

namespace pb = signalpb;

std::string str(const pv::Bytes& b) { return std::string(b.begin(), b.end()); }
pv::ByteView view(const std::string& s) { return pv::view(s); }

// Random records of every shape the schema allows: fields present or not, empty and odd-sized
// bytes, negative signed pre-key ids, states without chains and chains without keys.
struct Records {
  std::mt19937 rng{20260101};
  bool coin() { return rng() & 1; }
  std::string bytes() {
    static const size_t sizes[] = {0, 1, 16, 32, 32, 33, 33, 70};
    std::string s(sizes[rng() % 8], '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    if (s.size() == 33 && coin()) s[0] = 5;
    return s;
  }
  void chain(pb::SessionStructure::Chain* c) {
    if (coin()) c->set_senderratchetkey(bytes());
    if (coin()) c->set_senderratchetkeyprivate(bytes());
    if (coin()) {
      if (coin()) c->mutable_chainkey()->set_index(rng());
      if (coin()) c->mutable_chainkey()->set_key(bytes());
      c->mutable_chainkey();
    }
    for (int i = rng() % 4; i > 0; i--) {
      auto* k = c->add_messagekeys();
      if (coin()) k->set_index(rng());
      if (coin()) k->set_cipherkey(bytes());
      if (coin()) k->set_mackey(bytes());
      if (coin()) k->set_iv(bytes());
    }
  }
  void state(pb::SessionStructure* s) {
    if (coin()) s->set_sessionversion(rng() % 4);
    if (coin()) s->set_localidentitypublic(bytes());
    if (coin()) s->set_remoteidentitypublic(bytes());
    if (coin()) s->set_rootkey(bytes());
    if (coin()) s->set_previouscounter(rng());
    if (coin()) chain(s->mutable_senderchain());
    for (int i = rng() % 4; i > 0; i--) chain(s->add_receiverchains());
    if (rng() % 3 == 0) {
      auto* x = s->mutable_pendingkeyexchange();
      if (coin()) x->set_sequence(rng());
      if (coin()) x->set_localbasekey(bytes());
      if (coin()) x->set_localbasekeyprivate(bytes());
      if (coin()) x->set_localratchetkey(bytes());
      if (coin()) x->set_localidentitykey(bytes());
      if (coin()) x->set_localidentitykeyprivate(bytes());
    }
    if (coin()) {
      auto* p = s->mutable_pendingprekey();
      if (coin()) p->set_prekeyid(rng());
      if (coin()) p->set_signedprekeyid(static_cast<int32_t>(rng()));
      if (coin()) p->set_basekey(bytes());
    }
    if (coin()) s->set_remoteregistrationid(rng());
    if (coin()) s->set_localregistrationid(rng());
    if (coin()) s->set_needsrefresh(coin());
    if (coin()) s->set_alicebasekey(bytes());
  }
  std::string session() {
    pb::RecordStructure r;
    if (rng() % 4) state(r.mutable_currentsession());
    for (int i = rng() % 3; i > 0; i--) state(r.add_previoussessions());
    return r.SerializeAsString();
  }
};

// The converter's reading of `bytes` against protobuf's: same verdict, and the same record (the
// JSON of protobuf's own re-serialisation, which has no repeats, unknown fields or odd encodings).
void sameAsProtobuf(const std::string& bytes) {
  pb::RecordStructure rec;
  const bool parsed = rec.ParseFromString(bytes);
  auto json = sessionRecordToJSON(view(bytes));
  ASSERT_EQ(json.has_value(), parsed) << pv::hexEncode(bytes);
  if (parsed) {
    EXPECT_EQ(*json, sessionRecordToJSON(view(rec.SerializeAsString())).value()) << pv::hexEncode(bytes);
  }
}

// Decoded values are keys: once byte room was handed out, the arena's storage holds no trace of
// them after it goes, whether the bytes came through allocateBytes or copy.
TEST(RecordWire, ArenaWipesDecodedBytes) {
  for (bool viaCopy : {false, true}) {
    SCOPED_TRACE(viaCopy ? "copy" : "allocateBytes");
    alignas(wire::WireArena) unsigned char storage[sizeof(wire::WireArena)];
    auto* a = new (storage) wire::WireArena;
    const std::string key(48, '\x5a');
    a->make(wire::kSession);
    uint8_t* p = viaCopy ? a->copy(key, 1) + 1 : a->allocateBytes(key.size());
    if (!viaCopy) std::memcpy(p, key.data(), key.size());
    a->~WireArena();
    EXPECT_EQ(std::string(storage, storage + sizeof storage).find(key.substr(0, 8)), std::string::npos);
  }
}

TEST(RecordWire, ReadsOddEncodingsAsProtobufDoes) {
  pb::RecordStructure base;
  base.mutable_currentsession()->set_sessionversion(3);
  base.mutable_currentsession()->set_rootkey(std::string(32, 'r'));
  base.mutable_currentsession()->add_receiverchains()->mutable_chainkey()->set_index(4);
  const std::string rec = base.SerializeAsString();
  const std::string group = "\x1b", endGroup = "\x1c";  // field 3, start and end
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a record given twice merges", rec + rec},
      {"a state given twice merges field by field", std::string("\x0a\x02\x08\x02", 4) + std::string("\x0a\x02\x20\x00", 4)},
      {"unknown fields of every wire type are skipped",
       rec + std::string("\x78\x05\x79\x01\x02\x03\x04\x05\x06\x07\x08\x7a\x01\x00\x7d\x01\x02\x03\x04", 19)},
      {"a known number with another wire type is an unknown field", std::string("\x0d\x01\x02\x03\x04\x10\x07", 7)},
      {"nested groups are skipped", rec + group + std::string("\x08\x01", 2) + group + endGroup + endGroup},
      {"100 nested groups", std::string(100, '\x1b') + std::string(100, '\x1c')},
      {"101 nested groups", std::string(101, '\x1b') + std::string(101, '\x1c')},
      {"a group closed by another number", group + "\x24"},
      {"a group left open", rec + group},
      {"an end-group outside a group", rec + endGroup},
      {"a zero tag", rec + std::string(1, '\0')},
      {"field number zero", std::string("\x02\x00", 2)},
      {"wire types 6 and 7", std::string("\x0e", 1)},
      {"wire type 7", std::string("\x0f", 1)},
      {"a ten-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {"an eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"a varint cut short", std::string("\x0a\x02\x08\xff", 4)},
      {"a non-minimal tag and length", std::string("\x8a\x00\x82\x00\x08\x03", 6)},
      {"a five-byte tag that wraps past 32 bits", std::string("\x8a\x80\x80\x80\x10\x00", 6)},
      {"a length past the end", std::string("\x0a\x05\x08\x01", 4)},
      {"a message ending inside a field", std::string("\x0a\x01\x08", 3) + "\x01"},
      {"a signed pre-key id from a wide varint", std::string("\x0a\x0d\x4a\x0b\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 15)},
      {"a flag from a wide varint", std::string("\x0a\x03\x60\x80\x02", 5)},
      {"a truncated record", rec.substr(0, rec.size() - 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sameAsProtobuf(c.bytes);
  }
}

TEST(RecordWire, RandomRecordsAndTheirMutationsReadAsProtobufReadsThem) {
  Records gen;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; i++) {
    const std::string bytes = gen.session();
    ASSERT_NO_FATAL_FAILURE(sameAsProtobuf(bytes));
    std::string cut = bytes.substr(0, rng() % (bytes.size() + 1));
    ASSERT_NO_FATAL_FAILURE(sameAsProtobuf(cut));
    std::string flipped = bytes;
    if (!flipped.empty()) flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
    ASSERT_NO_FATAL_FAILURE(sameAsProtobuf(flipped));
  }
}

TEST(RecordWire, WrittenBytesAreProtobufsSerialisation) {
  Records gen;
  for (int i = 0; i < 300; i++) {
    const std::string bytes = gen.session();
    const std::string json = sessionRecordToJSON(view(bytes)).value();
    const std::string back = str(sessionRecordFromJSON(json).value());
    pb::RecordStructure rec;
    ASSERT_TRUE(rec.ParseFromString(back));
    ASSERT_EQ(rec.SerializeAsString(), back) << json;
    // A record protobuf serialised is read back to the very same bytes.
    ASSERT_EQ(str(sessionRecordFromJSON(sessionRecordToJSON(view(back)).value()).value()), back) << json;
  }
}

// Spaces after every colon keep the meaning but take the text off the fast road.
std::string spaced(const std::string& json) {
  std::string out;
  for (char c : json) {
    out += c;
    if (c == ':') out += ' ';
  }
  return out;
}

TEST(RecordWire, FastAndGeneralReadersReadAlike) {
  Records gen;
  for (int i = 0; i < 300; i++) {
    const std::string json = sessionRecordToJSON(view(gen.session())).value();
    auto fast = sessionRecordFromJSON(json);
    auto general = sessionRecordFromJSON(spaced(json));
    ASSERT_TRUE(fast && general) << json;
    ASSERT_EQ(*fast, *general) << json;
  }
  // Texts in the writer's form with values the fast road leaves to the general one: each reads as
  // the general reader reads it, or fails with its error.
  const std::string shapes[] = {
      R"({"SessionState":null,"PreviousStates":[]})",
      R"({"SessionState":null,"PreviousStates":[]} )",
      R"({"SessionState":null,"PreviousStates":[]}x)",
      R"({"SessionState":{"LocalIdentityPublic":"AA==","LocalRegistrationID":01,"NeedsRefresh":false}})",
      R"({"SessionState":{"LocalIdentityPublic":"AB==","LocalRegistrationID":1,"NeedsRefresh":false}})",
      R"({"SessionState":{"LocalIdentityPublic":"\u0041A==","LocalRegistrationID":4294967296}})",
      R"({"SessionState":{"PendingPreKey":{"PreKeyID":null,"SignedPreKeyID":-0,"BaseKey":null}}})",
      R"({"SessionState":{"PendingPreKey":{"PreKeyID":{"Value":1,"IsEmpty":true},"SignedPreKeyID":-2147483649}}})",
  };
  for (const std::string& s : shapes) {
    auto a = sessionRecordFromJSON(s);
    auto b = sessionRecordFromJSON(spaced(s));
    ASSERT_EQ(a.has_value(), b.has_value()) << s;
    if (a) {
      EXPECT_EQ(*a, *b) << s;
    }
  }
}

TEST(RecordWire, LongTextsFromShortRecords) {
  // Hundreds of message keys that hold only an index: the text is many times the bytes.
  pb::RecordStructure rec;
  auto* chain = rec.mutable_currentsession()->add_receiverchains();
  for (int i = 0; i < 500; i++) chain->add_messagekeys()->set_index(i);
  const std::string bytes = rec.SerializeAsString();
  const std::string json = sessionRecordToJSON(view(bytes)).value();
  EXPECT_GT(json.size(), 10 * bytes.size());
  EXPECT_NE(json.find(R"({"CipherKey":null,"MacKey":null,"IV":null,"Index":499}]})"), std::string::npos);
  pb::RecordStructure back;
  ASSERT_TRUE(back.ParseFromString(str(sessionRecordFromJSON(json).value())));
  EXPECT_EQ(back.currentsession().receiverchains(0).messagekeys_size(), 500);
}

}  // namespace
}  // namespace tandri::store
