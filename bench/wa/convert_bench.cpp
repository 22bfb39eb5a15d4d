// Message conversion next to its physical reference in the same run: a typical received text
// (a reply with a quote, 1:1 chat) parsed from its wire bytes and turned into the stream's record
// by `convert` and the record writer, against the same parse followed by a hand-written JSON
// writer of exactly the same fields.
#include "common/json_writer.hpp"
#include "services/wa/convert.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/types/events/events.hpp"

#include <benchmark/benchmark.h>

namespace pv::wa {
namespace {

// Builds one fixed message, serialises it once outside the timing, then measures how long it takes
// to go from those bytes to a JSON string. Both benchmarks parse the bytes and wrap them with
// event() inside the loop, so they differ only in what follows: convert and encode, or direct
// calls to the JSON writer.
std::string wire() {
  WAWebProtobufsE2E::Message m;
  auto* e = m.mutable_extendedtextmessage();
  e->set_text("Sounds good, see you at the station at half past six. I'll bring the tickets & snacks.");
  auto* ctx = e->mutable_contextinfo();
  ctx->set_stanzaid("3EB0C431C26A1916E5A9");
  ctx->set_participant("4915123456789@s.whatsapp.net");
  ctx->mutable_quotedmessage()->set_conversation("Shall we meet at 18:30?");
  return m.SerializeAsString();
}

tandri::events::Message event(std::shared_ptr<WAWebProtobufsE2E::Message> content) {
  tandri::events::Message e;
  e.Info.ID = "3EB0D2E8C1F54A0B9C77";
  e.Info.Chat = tandri::JID{"4915123456789", 0, 0, 0, "s.whatsapp.net"};
  // Differs from the chat's JID only in the 3, so the reference has to pass the sender through
  // ToNonAD() before writing it.
  e.Info.Sender = tandri::JID{"4915123456789", 0, 3, 0, "s.whatsapp.net"};
  e.Info.PushName = "Ann";
  e.Info.Timestamp = tandri::TimePoint(std::chrono::milliseconds(1700000000000));
  e.Msg = std::move(content);
  return e;
}

void BM_Convert(benchmark::State& state) {
  const std::string bytes = wire();
  for (auto _ : state) {
    // A fresh message per iteration, since event() takes it over; its allocation is part of the
    // time on both sides.
    auto content = std::make_shared<WAWebProtobufsE2E::Message>();
    content->ParseFromString(bytes);
    auto evt = event(std::move(content));
    auto [m, keep] = convert(evt);
    std::string json = encode(m);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseAndWriteReference(benchmark::State& state) {
  const std::string bytes = wire();
  const pv::json::WriteOptions o{.escapeHtml = true, .escapeLineSeparators = true};
  for (auto _ : state) {
    auto content = std::make_shared<WAWebProtobufsE2E::Message>();
    content->ParseFromString(bytes);
    auto evt = event(std::move(content));
    // Both references point into the message owned by evt, which has to stay alive until the
    // writer is done.
    const auto& e = evt.Msg->extendedtextmessage();
    const auto& ctx = e.contextinfo();
    pv::json::Writer w(o);
    w.beginObject();
    w.key("id").string(evt.Info.ID).key("chat").string(evt.Info.Chat.toString());
    w.key("sender").string(evt.Info.Sender.ToNonAD().toString());
    // These values are written as constants, as is the kind, so the reference spends no time
    // working them out from the event.
    w.key("fromMe").boolean(false).key("isGroup").boolean(false);
    // Repeats the millisecond timestamp set in event(); change both together or the two outputs
    // stop matching.
    w.key("ts").number(int64_t{1700000000000}).key("pushName").string(evt.Info.PushName);
    w.key("kind").string("text").key("text").string(e.text());
    w.key("replyTo").beginObject().key("id").string(ctx.stanzaid()).key("sender").string(ctx.participant()).endObject();
    // Has the same id and sender as replyTo, plus the kind and text of the quoted message.
    w.key("quote").beginObject().key("id").string(ctx.stanzaid()).key("sender").string(ctx.participant());
    w.key("kind").string("text").key("text").string(ctx.quotedmessage().conversation()).endObject();
    w.endObject();
    std::string json = w.take();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Convert);
BENCHMARK(BM_ParseAndWriteReference);

}  // namespace
}  // namespace pv::wa
