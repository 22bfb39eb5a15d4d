// libFuzzer target: a received frame (flag byte and node) through every handler of pushed
// stanzas that are not messages or receipts: notification dispatch and the device, identity,
// channel and account handlers, calls, chat states and presence; and a history-sync chunk as the
// inline payload of a history-sync notification (inflate, decode, storage, and the blob reader's
// passes). The chunk: when the top bit of the first byte is set, the rest of the input is a plain
// HistorySync record that the target compresses first, so that mutations reach the record's
// decoding instead of breaking the zlib checksum; else the input itself is the zlib stream (the
// bit means nothing to the frame's flag byte). The device's stores all fail (NoopStore), the
// client is not connected, and handlers that dispatch run inline, so one input is one
// deterministic run. Oracle: no crash, leak or sanitizer report.
#include "tandri/binary/attrs.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <zlib.h>

namespace {

using namespace tandri;

std::shared_ptr<Client> makeClient() {
  ClientSettings s;
  s.historySyncMaxInflated = 1 << 20;
  s.historySyncIdle = std::chrono::milliseconds(1);  // the worker ends right after its notification
  s.historySyncMaxAttempts = 1;                      // and schedules no second try
  return fuzz::makeClient(s);
}

// The zlib stream of `size` bytes, as the phone compresses a chunk.
pv::Bytes compressed(const uint8_t* data, size_t size) {
  uLongf len = compressBound(size);
  pv::Bytes out(len);
  if (compress2(out.data(), &len, data, size, Z_BEST_SPEED) != Z_OK) __builtin_trap();
  out.resize(len);
  return out;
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
  pv::Bytes chunk = size > 0 && (data[0] & 0x80) ? compressed(data + 1, size - 1) : pv::Bytes(data, data + size);
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_initialhistbootstrapinlinepayload(std::string(chunk.begin(), chunk.end()));
  (void)cli->DownloadHistorySync(ctx, notif, true);
  // The worker's road: one checking pass, then the conversations one at a time; a blob that
  // scans must stream without an error.
  HistoryBlob blob(std::move(chunk), 1 << 20);
  if (blob.scan()) {
    auto st = blob.forEachConversation([](const auto&) { return pv::Status{}; });
    if (!st) __builtin_trap();
  }
  // What the handlers started in tasks (acknowledgements, the history-sync worker) ends before
  // the next input, so nothing of the client runs while libFuzzer checks for leaks.
  if (!cli->tasks().wait(std::chrono::seconds(10))) __builtin_trap();
  return 0;
}
