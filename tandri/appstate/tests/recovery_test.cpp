// The phone's recovery copy of a collection: gzip (every member, nothing after the last) or plain,
// the hash length, records whose key is missing or whose MAC is short, records that do not sum to
// the stated hash (nothing written), and what a good copy stores: its version and hash as given,
// and each record's index MAC under the key with the phone's value MAC.
#include "tandri/appstate/processor.hpp"
#include "tandri/appstate/tests/support.hpp"

#include "tandri/proto/runtime.hpp"

#include "tandri/appstate/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace tandri::appstate {
namespace {

using namespace testsupport;
using WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

const pv::Bytes kKeyID = {0xAB, 0x01};
const pv::Bytes kMissing = {0xCD, 0x02};

std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { stores->keys[kKeyID] = {bytes("recovery key"), {}, 1}; }

  SyncdSnapshotRecovery copy(std::vector<pv::Bytes> keyIDs, size_t hashLength = 128) {
    SyncdSnapshotRecovery r;
    r.mutable_version()->set_version(9);
    r.set_collectionname("regular_high");
    std::vector<pv::Bytes> macs;
    int n = 0;
    for (const auto& id : keyIDs) {
      auto* rec = r.add_mutationrecords();
      rec->set_keyid(pv::text(id).data(), id.size());
      rec->set_mac(std::string(32, static_cast<char>('a' + n)));
      macs.push_back(pv::toBytes(rec->mac()));
      auto* data = rec->mutable_value();
      data->set_index(R"(["mute","55)" + std::to_string(n) + R"(@s.whatsapp.net"])");
      data->set_version(2);
      data->mutable_value()->mutable_muteaction()->set_muted(true);
      ++n;
    }
    // What the phone states: the sum of its records' value MACs.
    const pv::Bytes sum = latticeSum(macs);
    r.set_collectionlthash(hashLength == 128 ? std::string(pv::text(sum)) : std::string(hashLength, '\x07'));
    return r;
  }

  const Context ctx = Context::background();
  std::shared_ptr<MemoryStores> stores = std::make_shared<MemoryStores>();
  ManualClock clock;
  Processor proc{stores, stores, nullptr, clock};
};

TEST_F(Recovery, ACopyIsReadPlainOrGzipped) {
  const std::string raw(pv::text(proto::encode(copy({kKeyID})).value()));
  auto plain = ParseRecovery(raw, false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->collectionname(), "regular_high");
  auto zipped = ParseRecovery(gzip(raw), true);
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ(zipped->mutationrecords_size(), 1);

  struct {
    const char* name;
    std::string bytes;
    const char* prefix;
  } bad[] = {
      {"not gzip", raw, "failed to start decompressing: "},
      {"cut inside the header", gzip(raw).substr(0, 5), "failed to start decompressing: "},
      {"cut after the header", gzip(raw).substr(0, 14), "failed to decompress: "},
  };
  for (const auto& b : bad) {
    auto r = ParseRecovery(b.bytes, true);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message().rfind(b.prefix, 0), 0u) << b.name << ": " << r.error().message();
  }
}

TEST_F(Recovery, EveryGzipMemberIsReadAndNothingMayFollowTheLast) {
  const auto whole = copy({kKeyID, kKeyID, kKeyID});
  const std::string raw(pv::text(proto::encode(whole).value()));
  // Split after the first record: the first member alone is a valid copy of one record.
  auto first = whole;
  first.mutable_mutationrecords()->DeleteSubrange(1, 2);
  first.clear_collectionlthash();
  const size_t cut = proto::encode(first).value().size();
  ASSERT_EQ(raw.substr(0, cut), std::string(pv::text(proto::encode(first).value())));
  const std::string twoMembers = gzip(raw.substr(0, cut)) + gzip(raw.substr(cut));
  const std::string threeMembers = gzip(raw.substr(0, cut)) + gzip("") + gzip(raw.substr(cut));
  for (const auto* zipped : {&twoMembers, &threeMembers}) {
    auto r = ParseRecovery(*zipped, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mutationrecords_size(), 3);
    EXPECT_EQ(r->collectionlthash(), whole.collectionlthash());
  }

  struct {
    const char* name;
    std::string bytes;
    const char* message;
  } bad[] = {
      {"garbage after the member", gzip(raw) + "garbage", "failed to decompress: gzip: invalid header"},
      {"zeros after the member", gzip(raw) + std::string(8, '\0'), "failed to decompress: gzip: invalid header"},
      {"a second member cut short", gzip(raw.substr(0, cut)) + gzip(raw.substr(cut)).substr(0, 20),
       "failed to decompress: unexpected EOF"},
      {"one byte of a second header", gzip(raw) + "\x1f", "failed to decompress: unexpected EOF"},
  };
  for (const auto& b : bad) {
    auto r = ParseRecovery(b.bytes, true);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.message) << b.name;
  }

  // Empty records cost two bytes each: too many are refused before anything is decoded.
  std::string empties;
  for (size_t i = 0; i <= kMaxRecoveryRecords; ++i) empties += std::string("\x1a\x00", 2);
  auto many = ParseRecovery(gzip(empties), true);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "recovery copy holds 1000001 records, more than 1000000");
}

TEST_F(Recovery, ACopyWhoseRecordsDoNotGiveItsHashWritesNothing) {
  stores->versions["regular_high"] = {4, pv::Bytes(128, 1)};
  const pv::Bytes oldIndex(32, 9);
  stores->macs["regular_high"][oldIndex] = pv::Bytes(32, 9);
  const auto whole = copy({kKeyID, kKeyID, kKeyID});
  struct {
    const char* name;
    std::function<void(SyncdSnapshotRecovery&)> spoil;
  } cases[] = {
      {"a record lost", [](auto& c) { c.mutable_mutationrecords()->RemoveLast(); }},
      {"a record added", [](auto& c) { *c.add_mutationrecords() = c.mutationrecords(0); }},
      {"a value MAC changed", [](auto& c) { c.mutable_mutationrecords(1)->set_mac(std::string(32, 'z')); }},
      {"no records", [](auto& c) { c.clear_mutationrecords(); }},
  };
  for (const auto& k : cases) {
    auto c = whole;
    k.spoil(c);
    auto r = proc.ProcessRecovery(ctx, c);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(pv::is(r.error(), ErrMismatchingLTHash)) << k.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(),
              "failed to verify recovery of regular_high v9: the records do not give its hash: mismatching LTHash")
        << k.name;
  }
  EXPECT_EQ(stores->versions["regular_high"].version, 4u);
  EXPECT_EQ(stores->versions["regular_high"].hash, pv::Bytes(128, 1));
  ASSERT_EQ(stores->macs["regular_high"].size(), 1u);
  EXPECT_EQ(stores->macs["regular_high"].at(oldIndex), pv::Bytes(32, 9));

  // A copy without records whose hash is the zero sum is a valid empty collection.
  auto empty = whole;
  empty.clear_mutationrecords();
  empty.set_collectionlthash(std::string(128, '\0'));
  ASSERT_TRUE(proc.ProcessRecovery(ctx, empty));
  EXPECT_EQ(stores->versions["regular_high"].version, 9u);
  EXPECT_TRUE(stores->macs["regular_high"].empty());
}

TEST_F(Recovery, ABadCopyWritesNothing) {
  stores->versions["regular_high"] = {4, pv::Bytes(128, 1)};
  auto shortHash = proc.ProcessRecovery(ctx, copy({kKeyID}, 127));
  ASSERT_FALSE(shortHash);
  EXPECT_EQ(shortHash.error().message(), "invalid lthash length: 127");

  auto missing = proc.ProcessRecovery(ctx, copy({kKeyID, kMissing, kKeyID}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to get key cd02 for mutation #2: ", 0), 0u)
      << missing.error().message();

  auto c = copy({kKeyID});
  c.mutable_mutationrecords(0)->set_mac("short");
  c.set_collectionlthash(std::string(pv::text(latticeSum({bytes("short")}))));  // the hash alone would pass
  auto shortMAC = proc.ProcessRecovery(ctx, c);
  ASSERT_FALSE(shortMAC);
  EXPECT_EQ(shortMAC.error().message(), "invalid value MAC length for mutation #1: 5");
  c = copy({kKeyID});
  c.mutable_mutationrecords(0)->mutable_value()->set_index(R"(["mute",["nested"]])");
  auto nested = proc.ProcessRecovery(ctx, c);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message().rfind("failed to unmarshal index for mutation #1: ", 0), 0u);

  EXPECT_EQ(stores->versions["regular_high"].version, 4u);
  EXPECT_TRUE(stores->macs["regular_high"].empty());
}

TEST_F(Recovery, AGoodCopyReplacesTheCollection) {
  stores->versions["regular_high"] = {4, pv::Bytes(128, 1)};
  stores->macs["regular_high"][pv::Bytes(32, 9)] = pv::Bytes(32, 9);  // a MAC of the old state
  auto ms = proc.ProcessRecovery(ctx, copy({kKeyID, kKeyID}));
  ASSERT_TRUE(ms) << ms.error().message();
  ASSERT_EQ(ms->size(), 2u);
  const auto keys = expandAppStateKeys(bytes("recovery key"));
  const std::string index = R"(["mute","551@s.whatsapp.net"])";
  EXPECT_EQ((*ms)[1].IndexMAC, hmac(EVP_sha256(), keys.Index.view(), bytes(index)));
  EXPECT_EQ((*ms)[1].ValueMAC, pv::Bytes(32, 'b'));
  EXPECT_EQ((*ms)[1].Index, (std::vector<std::string>{"mute", "551@s.whatsapp.net"}));
  EXPECT_EQ((*ms)[1].PatchVersion, 9u);
  EXPECT_EQ((*ms)[1].Operation, SyncdMutation::SET);
  EXPECT_TRUE((*ms)[1].Action->muteaction().muted());

  EXPECT_EQ(stores->versions["regular_high"].version, 9u);
  EXPECT_EQ(stores->versions["regular_high"].hash, latticeSum({pv::Bytes(32, 'a'), pv::Bytes(32, 'b')}));
  const auto& macs = stores->macs["regular_high"];
  EXPECT_EQ(macs.size(), 2u);  // the old state's MACs are gone
  EXPECT_EQ(macs.at((*ms)[0].IndexMAC), pv::Bytes(32, 'a'));
}

// Empty sub-records cost two or three bytes of the copy and an object each once decoded: a copy
// whose decoded tree would pass the memory bound is refused before it is decoded, whatever shape
// the objects take; a copy of real records far larger than a collection holds is not.
TEST_F(Recovery, ACopyIsRefusedBeforeDecodingWhenItsDecodedTreeWouldPassTheBound) {
  // One record, its bytes repeated: the copy of many records (a repeated field's elements are
  // its occurrences one after the other).
  auto records = [](const SyncdSnapshotRecovery& one, int n) {
    const std::string rec = one.SerializeAsString();
    std::string out;
    out.reserve(rec.size() * n);
    for (int i = 0; i < n; ++i) out += rec;
    return out;
  };
  // A record whose archive action's message range holds 3,000,000 empty messages, written as
  // bytes (as the decoder would build them, they are what is being refused).
  auto field = [](int number, const std::string& body) {
    std::string out;
    for (uint64_t v = uint64_t(number) << 3 | 2;; v >>= 7) {
      out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      if (v <= 0x7F) break;
    }
    for (uint64_t v = body.size();; v >>= 7) {
      out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      if (v <= 0x7F) break;
    }
    return out + body;
  };
  std::string messages;
  for (int i = 0; i < 3000000; ++i) messages += std::string("\x1a\x00", 2);
  const auto* value = WAWebProtobufSyncAction::SyncActionValue::descriptor();
  const std::string ranges =
      field(3, field(1, field(2, field(value->FindFieldByName("archiveChatAction")->number(), field(2, messages)))));
  SyncdSnapshotRecovery everyAction;
  auto* v = everyAction.add_mutationrecords()->mutable_value()->mutable_value();
  for (int f = 0; f < value->field_count(); ++f) {
    const auto* fd = value->field(f);
    if (!fd->message_type() || fd->is_repeated()) continue;
    // Only those that are whole when empty (no required fields).
    if (!v->GetReflection()->MutableMessage(v, fd)->IsInitialized()) v->GetReflection()->ClearField(v, fd);
  }
  struct {
    const char* name;
    std::string bytes;
  } bombs[] = {
      {"empty repeated sub-records in one record", ranges},
      {"every empty action of a value in each record", records(everyAction, 40000)},
  };
  for (const auto& b : bombs) {
    ASSERT_LT(b.bytes.size(), kMaxRecoveryBytes / 2) << b.name;
    auto r = ParseRecovery(gzip(b.bytes), true);
    ASSERT_FALSE(r) << b.name;
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("recovery copy would take [0-9]+ MiB decoded \\([0-9]+ "
                                                             "sub-records and elements\\), more than 128 MiB"))
        << b.name;
  }

  SyncdSnapshotRecovery real;
  auto* rec = real.add_mutationrecords();
  rec->set_keyid(std::string(6, 'k'));
  rec->set_mac(std::string(32, 'm'));
  rec->mutable_value()->set_index(R"(["mute","15551234567@s.whatsapp.net"])");
  rec->mutable_value()->set_version(2);
  rec->mutable_value()->mutable_value()->set_timestamp(1700000000000);
  rec->mutable_value()->mutable_value()->mutable_muteaction()->set_muted(true);
  auto r = ParseRecovery(gzip(records(real, 100000)), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mutationrecords_size(), 100000);
}

}  // namespace
}  // namespace tandri::appstate
