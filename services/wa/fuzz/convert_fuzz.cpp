// libFuzzer target: a peer's decrypted message turned into the stream's record. Each input is a
// Message: after a first byte 0 its encoding as the wire carries it, after any other first byte
// its field list (message_fields.hpp), so that nearly every input, mutated or not, is a message
// that reaches the conversion. It is handed to the protocol client as the receiving road hands a
// decrypted one on (unwrapping, protocol messages, the Message event), three times: from a group
// member, from the own phone in a one-to-one chat, and from a bot in its chat. Every Message
// event is converted as the receiver converts it (convert, then the record text of encode inside
// a "message" record); the same content is also read by the content readers on their own, quoted
// context included. The client's stores all fail and it is not connected (fuzz_client.hpp).
// Oracles: convert never throws; a kept record has an id, a chat and a kind.
#include "services/wa/convert.hpp"
#include "services/wa/fuzz/message_fields.hpp"
#include "services/wa/records.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/fuzz/reach.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

using namespace tandri;

namespace {

void toRecord(const events::Message& evt) {
  tandri::fuzz::reached("converted");
  auto [m, keep] = pv::wa::convert(evt);
  if (keep && (m.ID.empty() || m.Chat.empty() || m.Kind.empty())) __builtin_trap();
  (void)pv::json::write(pv::wa::toJson(pv::wa::MessageEvent{pv::wa::encode(m)}));
}

MessageInfo info(const std::string& chat, const std::string& sender, bool fromMe) {
  MessageInfo i;
  i.Chat = ParseJID(chat).value();
  i.Sender = ParseJID(sender).value();
  i.IsGroup = i.Chat.Server == GroupServer;
  i.IsFromMe = fromMe;
  i.ID = "3EB0FUZZ";
  i.Type = "text";
  i.PushName = "Ann";
  i.Timestamp = TimePoint(std::chrono::seconds(1700000000));
  return i;
}

ClientSettings settings() {
  ClientSettings s;
  s.historySyncIdle = std::chrono::milliseconds(1);  // the worker a history notice starts ends at once
  s.historySyncMaxAttempts = 1;                      // and schedules no second try
  s.historySyncMaxInflated = 1 << 20;
  return s;
}

struct Rig {
  std::shared_ptr<Client> cli = fuzz::makeClient(settings());
  std::vector<MessageInfo> senders = {info("120363000000000001@g.us", "5550001:2@s.whatsapp.net", false),
                                      info("5550001@s.whatsapp.net", "1234567890:0@s.whatsapp.net", true),
                                      info("867051314767696@bot", "867051314767696@bot", false)};
  Rig() {
    cli->AddEventHandler([](const events::EventPtr& e) {
      if (e->kind() == events::Kind::Message) toRecord(*e->as<events::Message>());
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  tandri::fuzz::reached("inputs");
  if (size == 0) return 0;
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (data[0] == 0) {
    if (!msg->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  } else {
    pv::wa::fuzz::readFields(*msg, data + 1, size - 1);
  }
  tandri::fuzz::reached("messages");
  const Context ctx = Context::background();
  for (const auto& from : rig.senders) {
    (void)ClientFuzzAccess::handleDecrypted(*rig.cli, ctx, from, std::make_shared<WAWebProtobufsE2E::Message>(*msg));
  }
  (void)pv::wa::textOf(msg.get());
  (void)pv::wa::mentionsOf(msg.get());
  (void)pv::wa::mediaOf(*msg);
  (void)pv::wa::pollOf(msg.get());
  (void)pv::wa::linkPreviewOf(*msg);
  if (const auto* c = pv::wa::contextOf(msg.get())) (void)pv::wa::quoteOf(*c);
  // The client's tasks of this input (name updates, the history-sync worker) end before the next.
  if (!rig.cli->tasks().wait(std::chrono::seconds(10))) __builtin_trap();
  return 0;
}
