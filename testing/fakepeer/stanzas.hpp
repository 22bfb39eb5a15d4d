// Stanzas and message records as the chat server pushes them to a companion device, for tests
// that drive the client's receiving road through the loopback server, and PeerLink, which sends
// them for a FakePeer, keeps them for redelivery and reads what the client answers.
//
// Layouts (attributes as the server writes them; "t" is Unix seconds):
//   message   <message from=… [participant=…] id=… t=… type="text" [notify=…]>
//               <enc v="2" type="pkmsg|msg|skmsg" [count=N]>ciphertext</enc>…</message>
//   receipt   <receipt from=… [participant=…] id=… t=… [type=…] [recipient=…]>
//               [<list><item id=…/>…</list>]</receipt>
//   grouped   <receipt from=group t=… [type=…]>
//               <participants key=id><user jid=… t=… [type=…]/>…</participants>…</receipt>
// Nothing here checks what it builds: tests make malformed stanzas on purpose.
#pragma once

#include "tandri/binary/node.hpp"
#include "testing/fakepeer/fake_peer.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandri::testing {

class FakeWA;

// An "enc" child: "v" = version, "type" = part.type, "count" when given.
Node encNode(const EncPart& part, int version = 2, std::optional<int> count = std::nullopt);

// A message stanza from `from` (a direct chat) with the given children; `extra` attributes are
// added or replace the defaults (an attribute set to the empty text is left out).
Node messageStanza(const JID& from, const std::string& id, NodeList children,
                   std::map<std::string, std::string> extra = {});
// The same in a group (or broadcast list): "from" = group, "participant" = sender.
Node groupMessageStanza(const JID& group, const JID& participant, const std::string& id, NodeList children,
                        std::map<std::string, std::string> extra = {});

// Encoded WhatsApp messages (content version 2, unpadded).
pv::Bytes textMessage(const std::string& text);
// A message that hands over a sender key for `group`, with a text when `text` is not empty.
pv::Bytes senderKeyMessage(const JID& group, pv::ByteView skdm, const std::string& text = "");
// An own device's protocol message announcing a history chunk whose payload is inline
// (initialHistBootstrapInlinePayload), as the phone sends the first bootstrap chunk.
pv::Bytes inlineHistoryMessage(pv::ByteView payload, int syncType = 0, uint32_t chunkOrder = 1);

// A receipt for `ids` (the first is "id", the rest go into a "list").
Node receiptStanza(const JID& from, const std::vector<std::string>& ids, const std::string& type = "",
                   std::map<std::string, std::string> extra = {});
struct GroupedReceiptUser {
  JID jid;
  int64_t t = 0;
  std::string type;  // empty: no attribute
};
struct GroupedReceiptEntry {
  std::string key;  // the message id ("key"; "message_id" when keyAttr is "message_id")
  std::vector<GroupedReceiptUser> users;
  std::string keyAttr = "key";
};
Node groupedReceiptStanza(const JID& group, const std::vector<GroupedReceiptEntry>& entries,
                          const std::string& type = "", int64_t t = 0);

// Bytes that no Signal message decodes to.
pv::Bytes garbageCiphertext(size_t n = 48);

// Now in Unix seconds (the stanzas' default "t").
int64_t unixNow();

// A peer's end of a conversation with the client through the server.
class PeerLink {
 public:
  PeerLink(FakeWA& server, FakePeer& peer, JID client) : server_(server), peer_(peer), client_(std::move(client)) {}

  FakePeer& peer() { return peer_; }
  const JID& client() const { return client_; }

  // Starts the pairwise session from the client's upload when there is none yet.
  pv::Status ensureSession();
  // One text as one direct message stanza (pkmsg first, msg once the client answered); kept
  // under its id for redeliver().
  pv::Result<Node> sendText(const std::string& id, const std::string& text, std::map<std::string, std::string> extra = {});
  // A direct stanza with one pairwise part of `plaintext` (an encoded message, padded here).
  pv::Result<Node> sendPlaintext(const std::string& id, pv::ByteView plaintext, std::map<std::string, std::string> extra = {});
  // A group message: a pairwise part with the SKDM of the peer's sender key (first message in
  // the group only, unless `withSKDM` forces it), then the "skmsg" part with the text; `extra`
  // as in groupMessageStanza.
  pv::Result<Node> sendGroupText(const JID& group, const std::string& id, const std::string& text, bool withSKDM = false,
                                 std::map<std::string, std::string> extra = {});
  // Any stanza, kept under its "id" for redeliver().
  pv::Status send(const Node& stanza);
  // The kept stanza of `id`, sent again unchanged.
  pv::Status redeliver(const std::string& id);

  // The first stanza that the client sent with this tag whose "id" is `id` (and, when given,
  // whose "type" attribute is `type`; "" for none), waiting up to `timeout`.
  std::optional<Node> waitAnswer(const std::string& tag, const std::string& id, std::optional<std::string> type = std::nullopt,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many stanzas with this tag and "id" the client has sent so far.
  size_t countAnswers(const std::string& tag, const std::string& id) const;

 private:
  FakeWA& server_;
  FakePeer& peer_;
  JID client_;
  std::map<std::string, Node> sent_;
  std::map<std::string, bool> groupsKeyed_;
};

}  // namespace tandri::testing
