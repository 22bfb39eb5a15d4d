// The decoded-size estimate against what decoding the same bytes really holds (the runtime's own
// account of a record tree, SpaceUsedLong), on the shapes that cost far more decoded than
// encoded: empty sub-records (repeated, and singular ones at every depth), repeated texts and
// numbers (packed or not), unknown fields and groups.
#include "tandri/proto/decoded_size.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "tandri/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace tandri::proto;
namespace SA = WAWebProtobufSyncAction;
using WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

std::string wire(const Record& r) { return r.SerializeAsString(); }

// A tag byte for fields 1 to 15.
std::string tag(int field, int wireType) { return std::string(1, static_cast<char>(field << 3 | wireType)); }

TEST(DecodedSize, FollowsWhatDecodingHolds) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
  } cases[] = {
      {"empty repeated sub-records",
       [] {
         SA::SyncActionMessageRange r;
         for (int i = 0; i < 20000; ++i) r.add_messages();
         return wire(r);
       }},
      {"every singular sub-record of an action value, many records",
       [] {
         SyncdSnapshotRecovery c;
         for (int i = 0; i < 2000; ++i) {
           SA::SyncActionValue* v = c.add_mutationrecords()->mutable_value()->mutable_value();
           const auto* d = v->GetDescriptor();
           for (int f = 0; f < d->field_count(); ++f) {
             const auto* field = d->field(f);
             if (!field->message_type() || field->is_repeated()) continue;
             // Only those that are whole when empty (no required fields).
             if (!v->GetReflection()->MutableMessage(v, field)->IsInitialized()) v->GetReflection()->ClearField(v, field);
           }
         }
         return wire(c);
       }},
      {"empty repeated texts",
       [] {
         SA::QuickReplyAction q;
         for (int i = 0; i < 20000; ++i) q.add_keywords();
         return wire(q);
       }},
      {"long repeated texts",
       [] {
         SA::QuickReplyAction q;
         for (int i = 0; i < 200; ++i) q.add_keywords(std::string(5000, 'k'));
         return wire(q);
       }},
      {"repeated numbers, not packed",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += tag(1, 0) + std::string(1, '\x01');
         return s;  // LabelReorderingAction.sortedLabelIDs
       }},
      {"repeated numbers, packed",
       [] {
         return tag(1, 2) + "\xa0\x9c\x01" + std::string(20000, '\x01');  // 20,000 one-byte values
       }},
      {"unknown fields: numbers, texts and groups",
       [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) {
           s += tag(14, 0) + "\x01" + tag(13, 2) + "\x03" + "abc" + tag(12, 3) + tag(11, 0) + "\x02" + tag(12, 4);
         }
         return s;
       }},
  };
  // Records that decode to the field types above, case by case.
  const Record* types[] = {&SA::SyncActionMessageRange::default_instance(), &SyncdSnapshotRecovery::default_instance(),
                           &SA::QuickReplyAction::default_instance(),       &SA::QuickReplyAction::default_instance(),
                           &SA::LabelReorderingAction::default_instance(),  &SA::LabelReorderingAction::default_instance(),
                           &SA::MuteAction::default_instance()};
  static_assert(std::size(types) == std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string bytes = cases[i].bytes();
    std::unique_ptr<Record> decoded(types[i]->New());
    ASSERT_TRUE(decode(bytes, *decoded)) << cases[i].what;
    const auto held = static_cast<double>(decoded->SpaceUsedLong() - sizeof(*decoded));
    const DecodedSize est = decodedSize(pv::view(bytes), *decoded->GetDescriptor());
    // At least what the runtime holds without its allocator's overhead and growth slack, at
    // most a small multiple of it.
    EXPECT_GE(static_cast<double>(est.bytes), held * 0.5) << cases[i].what;
    EXPECT_LE(static_cast<double>(est.bytes), held * 2.5) << cases[i].what;
    EXPECT_GT(static_cast<double>(est.bytes), static_cast<double>(bytes.size())) << cases[i].what;
  }
}

// Input that is not wire format, or nested past what decoding accepts, ends the walk: it costs
// no more than the input and holds nothing per level beyond one entry.
TEST(DecodedSize, StopsAtWhatDecodingRefuses) {
  const auto* range = SA::SyncActionMessageRange::descriptor();
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += tag(3, 2) + '\0';
  struct {
    const char* what;
    std::string bytes;
    uint64_t objects;
  } cases[] = {
      {"a length past the end", ten + tag(3, 2) + "\x05" + "ab", 10},
      {"a cut varint", ten + tag(1, 0) + "\x80", 10},
      {"an end of group without its start", ten + tag(3, 4) + ten, 10},
      {"wire type 7", ten + std::string(1, '\x0f') + ten, 10},
      {"a tag number zero", ten + std::string(1, '\x02') + "\x00" + ten, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodedSize(pv::view(c.bytes), *range).objects, c.objects) << c.what;
  }
  // Groups nested far past the decoder's depth bound: the walk stops at the bound.
  std::string deep;
  for (int i = 0; i < kMaxDepth * 3; ++i) deep += tag(12, 3);
  const DecodedSize d = decodedSize(pv::view(deep), *range);
  EXPECT_LE(d.objects, static_cast<uint64_t>(kMaxDepth) + 2);
}

}  // namespace
