// Node decoding and encoding of realistic stanzas, next to protobuf parsing of a record whose
// encoding has the same number of bytes (the reference the decoder is measured against).
// Counters: bytes_per_second (input bytes) and nodes (nodes per second).
#include "tandri/binary/codec.hpp"

#include "waCommon/WACommon.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

using namespace tandri;

namespace {

// The fixed seed yields the same bytes on each run, so the stanza stays comparable between runs.
pv::Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  pv::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

JID user(int i) { return NewJID(std::to_string(4915112345000LL + i), DefaultUserServer); }

// The small case with a binary payload: two nodes, of which the child carries 240 bytes. The
// participant's device number 3 reappears as ":3" in the record protoLike builds for this stanza.
Node messageStanza() {
  return Node{"message",
              AttrMap{{"from", NewJID("120363025246125888", GroupServer)},
                      {"participant", JID{"4915112345678", 0, 3, 0, std::string(DefaultUserServer)}},
                      {"id", "3EB0C431D2A6F3B1E6A2"},
                      {"t", "1734567890"},
                      {"type", "text"},
                      {"notify", "Ada Lovelace"},
                      {"addressing_mode", "pn"}},
              NodeList{Node{"enc", AttrMap{{"v", "2"}, {"type", "skmsg"}}, Blob(randomBytes(240, 1))}}};
}

Node receiptStanza() {
  return Node{"receipt",
              AttrMap{{"from", JID{"4915112345678", 0, 2, 0, std::string(DefaultUserServer)}},
                      {"id", "3EB0C431D2A6F3B1E6A2"},
                      {"t", "1734567890"},
                      {"type", "read"},
                      {"recipient", user(1)}},
              {}};
}

// The large case: 500 users, each with its own JID, timestamp and a contact child holding the
// number as text. It stresses many small nodes where the message stanza has one larger blob.
Node largeIQResult() {
  NodeList users;
  for (int i = 0; i < 500; ++i)
    users.push_back(Node{"user", AttrMap{{"jid", user(i)}, {"t", std::to_string(1734560000 + i)}, {"type", "in"}},
                         NodeList{Node{"contact", AttrMap{{"type", "in"}}, Blob(pv::toBytes("+" + std::to_string(4915112345000LL + i)))}}});
  return Node{"iq", AttrMap{{"from", ServerJID}, {"id", "1734.77-12"}, {"type", "result"}},
              NodeList{Node{"usync", AttrMap{{"sid", "mw-1"}}, NodeList{Node{"list", std::nullopt, std::move(users)}}}}};
}

// Counts the node itself plus its whole subtree by recursion. For the iq stanza that is iq, usync
// and list, then 500 users with one contact each: 3 + 1000 = 1003.
size_t countNodes(const Node& n) {
  size_t c = 1;
  for (const Node& k : n.GetChildren()) c += countNodes(k);
  return c;
}

// Pads `field` until the record encodes to exactly `size` bytes (or as close as varints allow).
template <class Record>
std::string padTo(Record& r, std::string* field, size_t size) {
  while (r.ByteSizeLong() < size) field->push_back('x');
  // The size is exact or slightly above the target: growing the field from 127 to 128 characters
  // widens its length prefix from one byte to two, so a single push can add two bytes or more. A
  // record that starts out at or above the target is returned unpadded. The field must belong to
  // r, or the loop would never end.
  return r.SerializeAsString();
}

// Picks the record type by the node's tag, with WebMessageInfo as the fallback. BM_ProtobufParse
// repeats this choice, so a new case has to be added in both places, or bytes of one type would be
// parsed as another.
std::string protoLike(const Node& n, size_t size) {
  if (n.Tag == "iq") {
    WAWebProtobufsHistorySync::HistorySync hs;
    hs.set_synctype(4);
    for (int i = 0; i < 500; ++i) {
      auto* p = hs.add_pushnames();
      p->set_id(user(i).toString());
      p->set_pushname("+" + std::to_string(4915112345000LL + i));
    }
    // The padding goes into the first push name alone; the other 499 entries keep their natural
    // length.
    return padTo(hs, hs.mutable_pushnames(0)->mutable_pushname(), size);
  }
  if (n.Tag == "receipt") {
    WACommon::MessageKey key;
    key.set_id("3EB0C431D2A6F3B1E6A2");
    key.set_remotejid("4915112345678@s.whatsapp.net");
    key.set_fromme(true);
    return padTo(key, key.mutable_participant(), size);
  }
  WAWebProtobufsWeb::WebMessageInfo info;
  info.mutable_key()->set_remotejid("120363025246125888@g.us");
  info.mutable_key()->set_id("3EB0C431D2A6F3B1E6A2");
  info.mutable_key()->set_participant("4915112345678:3@s.whatsapp.net");
  info.set_messagetimestamp(1734567890);
  info.set_pushname("Ada");
  return padTo(info, info.mutable_message()->mutable_conversation(), size);
}

// The first call builds all three stanzas, whichever one is asked for, and later calls return
// references to the same objects. The index must be 0 to 2.
const Node& stanza(int which) {
  static const Node nodes[] = {messageStanza(), receiptStanza(), largeIQResult()};
  return nodes[which];
}

// Runs parallel to the array in stanza(); a new stanza needs an entry here at the same position
// and a wider DenseRange below.
const char* names[] = {"message_enc", "receipt", "iq_500_children"};

void BM_Decode(benchmark::State& state) {
  const Node& n = stanza(static_cast<int>(state.range(0)));
  pv::Bytes frame = marshal(n).value();
  // unmarshal is given the frame without its first byte, and the other two benchmarks likewise
  // subtract 1 from the size. The view points into frame, which therefore has to outlive the loop.
  pv::ByteView body = pv::ByteView(frame).subspan(1);
  for (auto _ : state) benchmark::DoNotOptimize(unmarshal(body));
  state.SetLabel(std::string(names[state.range(0)]) + " " + std::to_string(body.size()) + "B");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // The counter takes the nodes of one iteration, and the library multiplies by the iterations and
  // divides by the time. SetBytesProcessed above instead expects the total over all iterations.
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(countNodes(n)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Encode(benchmark::State& state) {
  const Node& n = stanza(static_cast<int>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    auto b = marshal(n);
    // Kept for the label and byte count after the loop; each round encodes the same node, so the
    // last value stands for them all.
    size = b->size() - 1;
    benchmark::DoNotOptimize(b);
  }
  state.SetLabel(std::string(names[state.range(0)]) + " " + std::to_string(size) + "B");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(countNodes(n)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProtobufParse(benchmark::State& state) {
  const Node& n = stanza(static_cast<int>(state.range(0)));
  // This encoding serves only to learn the target size; it and the building of the record happen
  // before timing starts.
  const size_t size = marshal(n).value().size() - 1;
  const std::string bytes = protoLike(n, size);
  for (auto _ : state) {
    // A new record is made in each round, so allocating and freeing its fields is timed, as the
    // result's lifetime is in BM_Decode.
    if (n.Tag == "iq") {
      WAWebProtobufsHistorySync::HistorySync r;
      benchmark::DoNotOptimize(r.ParseFromString(bytes));
    } else if (n.Tag == "receipt") {
      WACommon::MessageKey r;
      benchmark::DoNotOptimize(r.ParseFromString(bytes));
    } else {
      WAWebProtobufsWeb::WebMessageInfo r;
      benchmark::DoNotOptimize(r.ParseFromString(bytes));
    }
  }
  state.SetLabel(std::string(names[state.range(0)]) + " " + std::to_string(bytes.size()) + "B");
  // Uses the record's real length, which can differ from size when the padding could not hit it
  // exactly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// DenseRange includes both ends, so each benchmark runs for stanzas 0, 1 and 2, and equal
// arguments can be compared across the three.
BENCHMARK(BM_Decode)->DenseRange(0, 2);
BENCHMARK(BM_ProtobufParse)->DenseRange(0, 2);
BENCHMARK(BM_Encode)->DenseRange(0, 2);
