// libFuzzer target: a received frame (flag byte and node) through every handler of pushed
// stanzas that are not messages or receipts: notification dispatch and the device, identity,
// channel and account handlers, calls, chat states and presence; and the same bytes as the inline
// payload of a history-sync notification (inflate, decode, storage, and the blob reader's
// passes). The device's stores all fail (NoopStore), the client is not connected, and handlers
// that dispatch run inline, so one input is one deterministic run. Oracle: no crash, leak or sanitizer report.
#include "tandri/binary/attrs.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using namespace tandri;

std::shared_ptr<Client> makeClient() {
  ClientSettings s;
  s.historySyncMaxInflated = 1 << 20;
  return fuzz::makeClient(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Client> cli = makeClient();
  const Context ctx = Context::background();
  if (auto decoded = fuzz::frameNode(data, size)) {
    const NodeRef& node = *decoded;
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
