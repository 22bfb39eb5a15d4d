// libFuzzer target: message stanzas and what their decryption yields. Each input is
//   - a received frame (flag byte and node) handed to the message handler: the source and info
//     (addresses, bot, meta and verified-name children), the decryption of every "enc" part over
//     stores that fail, and the acknowledgements and retry receipts that follow (not connected);
//   - the same bytes as a decrypted plaintext (an encoded Message) through the handling of
//     decrypted messages, once as a group member's message (sender keys are taken from it) and
//     once as one of the own phone, whose protocol messages (app-state keys and recovery copies,
//     history-sync notices, LID mappings, placeholder resends, secrets) are acted on;
//   - the same bytes as a decrypted content of version 3 (a Messenger or Instagram envelope:
//     MessageTransport, MessageApplication and its sub-protocols) through its handling, as a group
//     member's (the sender key it carries is taken) and as a bot's in its own chat.
// The name updates that the handler starts in tasks of their own run inline here, and the
// history-sync worker is waited for, so one input is one run. Oracle: no crash, leak or sanitizer report.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/fuzz/reach.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "tandri/recv_internal.hpp"

namespace {

using namespace tandri;

struct Rig {
  std::shared_ptr<Client> cli;
  ReceivingHooks names;  // the client's own name updates, run inline
  MessageInfo fromPeer, fromOwnPhone, fromBot;
  Rig() {
    ClientSettings s;
    s.historySyncIdle = std::chrono::milliseconds(1);
    s.historySyncMaxAttempts = 1;  // a failed notification is not tried again later
    s.historySyncMaxInflated = 1 << 20;
    cli = fuzz::makeClient(s);
    // Which sub-protocol records the Messenger envelopes decoded to (PV_FUZZ_REACH, reach.hpp).
    cli->AddEventHandler([](const events::EventPtr& e) {
      if (e->kind() != events::Kind::FBMessage) return;
      if (const auto& m = e->as<events::FBMessage>()->Message) fuzz::reached("decoded " + m->GetDescriptor()->full_name());
    });
    names.pushNameSeen = std::move(cli->RecvHooks.pushNameSeen);
    names.verifiedNameSeen = std::move(cli->RecvHooks.verifiedNameSeen);
    cli->RecvHooks.pushNameSeen = nullptr;
    cli->RecvHooks.verifiedNameSeen = nullptr;
    fromPeer.Chat = ParseJID("120363000000000001@g.us").value();
    fromPeer.Sender = ParseJID("5550001:2@s.whatsapp.net").value();
    fromPeer.IsGroup = true;
    fromPeer.ID = "FUZZ1";
    fromPeer.Type = "text";
    fromOwnPhone = fromPeer;
    fromOwnPhone.Chat = ParseJID("1234567890@s.whatsapp.net").value();
    fromOwnPhone.IsGroup = false;
    fromOwnPhone.Sender = ParseJID("1234567890:0@s.whatsapp.net").value();
    fromOwnPhone.IsFromMe = true;
    fromBot = fromPeer;
    fromBot.Chat = fromBot.Sender = ParseJID("867051314767696@bot").value();
    fromBot.IsGroup = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  fuzz::reached("inputs");
  Client& cli = *rig.cli;
  const Context ctx = Context::background();
  if (auto node = fuzz::frameNode(data, size)) {
    cli.handleEncryptedMessage(ctx, *node);
    if (auto info = cli.parseMessageInfo(**node)) {
      if (!info->PushName.empty()) rig.names.pushNameSeen(ctx, *info, info->PushName);
      if (info->VerifiedName && info->VerifiedName->Details && !info->VerifiedName->Details->verifiedname().empty()) {
        rig.names.verifiedNameSeen(ctx, *info, info->VerifiedName->Details->verifiedname());
      }
    }
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (msg->ParseFromArray(data, static_cast<int>(size))) {
    (void)ClientFuzzAccess::handleDecrypted(cli, ctx, rig.fromPeer, std::make_shared<WAWebProtobufsE2E::Message>(*msg));
    (void)ClientFuzzAccess::handleDecrypted(cli, ctx, rig.fromOwnPhone, msg);
  }
  // Content version 3: the same bytes as a Messenger envelope, in a group (its sender key taken)
  // and from a bot in its own chat.
  (void)handleDecryptedArmadillo(cli, ctx, rig.fromPeer, pv::ByteView(data, size), 0);
  (void)handleDecryptedArmadillo(cli, ctx, rig.fromBot, pv::ByteView(data, size), 0);
  // The history-sync worker a notice starts ends after historySyncIdle; nothing of the client
  // runs while libFuzzer checks for leaks between inputs.
  if (!cli.tasks().wait(std::chrono::seconds(10))) __builtin_trap();
  return 0;
}
