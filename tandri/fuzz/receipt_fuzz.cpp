// libFuzzer target: receipt stanzas, retry receipts among them. Each input is a received frame
// (flag byte and node) handed to the receipt handler: the receipt record (addresses, grouped
// lists, types), its event, and for a "retry" receipt the whole answer up to the resend: the
// retry child, the requester's pre-key bundle in "keys", the request counter, the recipient
// check and the encryption (over stores that fail; not connected). Every message id is found,
// through GetMessageForRetry, so the answer goes past the lookup. Retry receipts are handled
// inline (SynchronousAck) and the tasks of an input are waited for. Oracle: no crash, leak or sanitizer report.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using namespace tandri;

std::shared_ptr<Client> makeClient() {
  auto cli = fuzz::makeClient();
  auto sent = std::make_shared<WAWebProtobufsE2E::Message>();
  sent->set_conversation("sent before");
  cli->GetMessageForRetry = [sent](const JID&, const JID&, const std::string&) { return sent; };
  return cli;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Client> cli = makeClient();
  if (auto node = fuzz::frameNode(data, size)) cli->handleReceipt(Context::background(), *node);
  // The acknowledgement of a receipt that does not parse goes out from a task: waited for, so
  // that nothing of the client runs (or holds the input) while libFuzzer checks for leaks.
  if (!cli->tasks().wait(std::chrono::seconds(10))) __builtin_trap();
  return 0;
}
