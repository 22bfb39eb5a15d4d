// libFuzzer target: what the server sends on a connection besides pushed stanzas: its connection
// stanzas ("stream:error", "ib", "failure", "success") and the results of the client's queries.
// Each input is a received frame (flag byte and node) handed to the frame reader (inflation,
// decoding, the match of an "iq" or "ack" to the request waiting for its id; one waits for the
// id of every input, so results always match; others go to the stanza queue), then, by its
// tag, to its connection handler inline (their tasks are waited for), and as a query result to
// the readers of the answers: group info ("group"), device lists ("usync" "list" users and
// Messenger "users"), and privacy settings ("privacy"). The client is paired but not connected,
// reconnects are off and its stores all fail. Oracle: no crash, leak or sanitizer report.
#include "tandri/binary/attrs.hpp"
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/usync.hpp"

namespace {

using namespace tandri;

std::shared_ptr<Client> makeClient() {
  auto cli = fuzz::makeClient();
  cli->EnableAutoReconnect = false;
  cli->DisableLoginAutoReconnect = true;
  return cli;
}

void readResult(Client& cli, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "group") (void)cli.parseGroupNode(child);
    if (child.Tag == "privacy") {
      PrivacySettings settings;
      (void)cli.parsePrivacySettings(child, settings);
    }
  }
  auto readUsers = [](const Node& list, bool messenger) {
    for (const Node& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      JID jid = user.AttrGetter().OptionalJIDOrEmpty("jid");
      const Node& devices = user.GetChildByTag({"devices"});
      if (messenger) {
        (void)parseFBDeviceList(jid, devices);
      } else {
        (void)participantListHashV2(parseDeviceList(jid, devices));
      }
    }
  };
  if (auto [list, found] = node.GetOptionalChildByTag({"usync", "list"}); found) readUsers(*list, false);
  if (auto [users, found] = node.GetOptionalChildByTag({"users"}); found) readUsers(*users, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Client> cli = makeClient();
  const Context ctx = Context::background();
  auto node = fuzz::frameNode(data, size);
  const std::string id = node ? (*node)->AttrGetter().OptionalString("id") : std::string();
  HandlerQueue waiter = cli->waitResponse(id);
  StanzaQueue queue(4);
  cli->handleFrame(ctx, pv::ByteView(data, size), queue);
  cli->cancelResponse(id, waiter);
  queue.close();
  if (!node) return 0;
  const std::string& tag = (*node)->Tag;
  if (tag == "stream:error") {
    cli->handleStreamError(ctx, *node);
  } else if (tag == "ib") {
    cli->handleIB(ctx, *node);
  } else if (tag == "failure") {
    cli->handleConnectFailure(ctx, *node);
  } else if (tag == "success") {
    cli->handleConnectSuccess(ctx, *node);
  }
  if (!cli->tasks().wait(std::chrono::seconds(10))) __builtin_trap();
  cli->Store->LID = ParseJID("98765:5@lid").value();
  readResult(*cli, **node);
  return 0;
}
