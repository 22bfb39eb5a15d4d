// libFuzzer target: a received frame (flag byte and node) through every handler of pushed
// stanzas that are not messages or receipts: notification dispatch and the device, identity,
// channel and account handlers, calls, chat states and presence; and the same bytes as the inline
// payload of a history-sync notification (inflate, decode, storage, and the blob reader's passes). The device's stores all fail
// (NoopStore), the client is not connected, and handlers that dispatch run inline, so one input
// is one deterministic run. Oracle: no crash, leak or sanitizer report.
#include "tandri/binary/attrs.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/client.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/noop_store.hpp"

namespace {

using namespace tandri;

std::shared_ptr<Client> makeClient() {
  auto noop = std::make_shared<store::NoopStore>(pv::Error::make("fuzz store"));
  auto d = std::make_shared<store::Device>();
  d->ID = ParseJID("1234567890:5@s.whatsapp.net").value();
  d->LID = ParseJID("98765:5@lid").value();
  d->SetAllStores(noop);
  d->LIDs = noop;
  d->Container = noop;
  ClientSettings s;
  s.historySyncMaxInflated = 1 << 20;
  auto cli = Client::NewClient(d, nullptr, s);
  cli->SynchronousAck = true;  // acknowledgements inline (they fail: not connected)
  cli->AddEventHandler([](const events::EventPtr&) {});
  return cli;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Client> cli = makeClient();
  const Context ctx = Context::background();
  pv::Bytes storage;
  if (auto body = unpack(pv::ByteView(data, size), storage)) {
    if (auto decoded = unmarshal(*body)) {
      auto node = std::make_shared<const Node>(std::move(*decoded));
      const std::string type = node->AttrGetter().OptionalString("type");
      // The two types that dispatch starts in a task of their own run here inline instead.
      if (type == "encrypt") {
        cli->handleEncryptNotification(ctx, node);
      } else if (type == "account_sync") {
        cli->handleAccountSyncNotification(ctx, node);
      } else {
        cli->handleNotification(ctx, node);
      }
      cli->handleCallEvent(ctx, node);
      cli->handleChatState(ctx, node);
      cli->handlePresence(ctx, node);
    }
  }
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_initialhistbootstrapinlinepayload(std::string(reinterpret_cast<const char*>(data), size));
  (void)cli->DownloadHistorySync(ctx, notif, true);
  // The worker's road: one checking pass, then the conversations one at a time; a blob that
  // scans must stream without an error.
  HistoryBlob blob(pv::Bytes(data, data + size), 1 << 20);
  if (blob.scan()) {
    auto st = blob.forEachConversation([](const auto&) { return pv::Status{}; });
    if (!st) __builtin_trap();
  }
  return 0;
}
