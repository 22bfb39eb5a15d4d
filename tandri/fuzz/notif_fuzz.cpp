// libFuzzer target: a received frame (flag byte and node) through every handler of pushed
// stanzas that are not messages or receipts: notification dispatch and the device, identity,
// channel and account handlers, calls, chat states and presence; and a history-sync chunk as the
// inline payload of a history-sync notification (inflate, decode, storage, and the blob reader's
// passes). The chunk: when the top bit of the first byte is set, the rest of the input is a plain
// HistorySync record that the target compresses first, so that mutations reach the record's
// decoding instead of breaking the zlib checksum; else the input itself is the zlib stream (the
// bit means nothing to the frame's flag byte). A MediaRetry event that a "mediaretry"
// notification dispatches is opened as the service's media download opens the phone's answer
// (DecryptMediaRetryNotification under a fixed media key); when its ciphertext does not open,
// the same bytes sealed under that key are opened too, so that the answer's record decoder sees
// every input's bytes, not only those that pass the GCM tag. The device's stores all fail
// (NoopStore), the client is not connected, and handlers that dispatch run inline, so one input
// is one deterministic run. Oracle: no crash, leak or sanitizer report.
#include "tandri/binary/attrs.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/fuzz/reach.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/media.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/util/gcmutil.hpp"
#include "tandri/util/hkdfutil.hpp"

#include <zlib.h>

namespace {

using namespace tandri;

const pv::Bytes kMediaKey(32, 0x4b);

// The phone's answer opened as the media download opens it; a ciphertext that does not open is
// sealed as the plaintext of an answer to this message and opened again.
void openMediaRetry(const events::MediaRetry& evt) {
  fuzz::reached("mediaretry answer opened");
  if (DecryptMediaRetryNotification(evt, kMediaKey) || evt.Error) return;
  const auto key = hkdfutil::sha256(kMediaKey, {}, pv::view("WhatsApp Media Retry Notification"), 32);
  const pv::Bytes iv(gcmutil::NonceSize, 0x11);
  auto sealed = gcmutil::encrypt(key.view(), iv, evt.Ciphertext, pv::view(evt.MessageID));
  if (!sealed) __builtin_trap();
  events::MediaRetry resealed = evt;
  resealed.IV = iv;
  resealed.Ciphertext = std::move(*sealed);
  (void)DecryptMediaRetryNotification(resealed, kMediaKey);
  fuzz::reached("mediaretry answer decoded");
}

std::shared_ptr<Client> makeClient() {
  ClientSettings s;
  s.historySyncMaxInflated = 1 << 20;
  s.historySyncIdle = std::chrono::milliseconds(1);  // the worker ends right after its notification
  s.historySyncMaxAttempts = 1;                      // and schedules no second try
  auto cli = fuzz::makeClient(s);
  cli->AddEventHandler([](const events::EventPtr& e) {
    if (e->kind() == events::Kind::MediaRetry) openMediaRetry(*e->as<events::MediaRetry>());
    if (e->kind() == events::Kind::JoinedGroup) fuzz::reached("group create read");
    if (e->kind() == events::Kind::NewsletterJoin) fuzz::reached("channel metadata read");
  });
  return cli;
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
  fuzz::reached("inputs");
  const Context ctx = Context::background();
  if (auto decoded = fuzz::frameNode(data, size)) {
    const NodeRef& node = *decoded;
    const std::string type = node->AttrGetter().OptionalString("type");
    if (node->Tag == "notification") fuzz::reached("notification " + type);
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
