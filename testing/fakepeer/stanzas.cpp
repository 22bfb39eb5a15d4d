// Stanza builders and PeerLink (see stanzas.hpp).
#include "testing/fakepeer/stanzas.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "testing/fakewa/fake_wa.hpp"

#include <chrono>

namespace tandri::testing {

namespace {

pv::Bytes encode(const google::protobuf::MessageLite& m) {
  std::string s = m.SerializeAsString();
  return pv::Bytes(s.begin(), s.end());
}

// Runs after the defaults are set, so `extra` wins: an empty value removes the attribute and
// another one replaces it or adds it.
void applyExtra(AttrMap& attrs, const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      // The '@' is required as well as a successful parse, so a plain value such as "5" stays text
      // whatever ParseJID makes of it.
      attrs.erase(k);
    } else if (auto j = ParseJID(v); j && v.find('@') != std::string::npos) {
      attrs.set(k, *j);  // addresses travel as JIDs, as the server writes them
    } else {
      attrs.set(k, v);
    }
  }
}

// Gives text for both string and JID attributes. A missing attribute and an empty one both read as
// "", which is what lets waitAnswer match "no type" with "".
std::string attrText(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "";
}

}  // namespace

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Node encNode(const EncPart& part, int version, std::optional<int> count) {
  AttrMap a{{"v", std::to_string(version)}, {"type", part.type}};
  if (count) a.set("count", std::to_string(*count));
  return Node{"enc", std::move(a), Blob(part.ciphertext)};
}

Node messageStanza(const JID& from, const std::string& id, NodeList children, std::map<std::string, std::string> extra) {
  AttrMap a{{"from", from}, {"id", id}, {"t", std::to_string(unixNow())}, {"type", "text"}};
  applyExtra(a, extra);
  return Node{"message", std::move(a), std::move(children)};
}

// `extra` is held back from messageStanza and applied after "participant" is set, so a test can
// also replace or remove the participant, for example with {"participant", ""}.
Node groupMessageStanza(const JID& group, const JID& participant, const std::string& id, NodeList children,
                        std::map<std::string, std::string> extra) {
  Node n = messageStanza(group, id, std::move(children), {});
  n.Attrs->set("participant", participant);
  applyExtra(*n.Attrs, extra);
  return n;
}

pv::Bytes textMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return encode(m);
}

// With an empty `text` the conversation field stays unset, so the message carries the sender key
// alone.
pv::Bytes senderKeyMessage(const JID& group, pv::ByteView skdm, const std::string& text) {
  WAWebProtobufsE2E::Message m;
  auto* s = m.mutable_senderkeydistributionmessage();
  s->set_groupid(group.toString());
  s->set_axolotlsenderkeydistributionmessage(std::string(skdm.begin(), skdm.end()));
  if (!text.empty()) m.set_conversation(text);
  return encode(m);
}

pv::Bytes inlineHistoryMessage(pv::ByteView payload, int syncType, uint32_t chunkOrder) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
  auto* h = pm->mutable_historysyncnotification();
  h->set_synctype(syncType);
  h->set_chunkorder(chunkOrder);
  h->set_initialhistbootstrapinlinepayload(std::string(payload.begin(), payload.end()));
  return encode(m);
}

// For ids a, b, c the "id" attribute is a and the list holds b and c. A single id gives no content
// at all, and an empty `ids` still gives an "id" attribute, with empty text.
Node receiptStanza(const JID& from, const std::vector<std::string>& ids, const std::string& type,
                   std::map<std::string, std::string> extra) {
  AttrMap a{{"from", from}, {"id", ids.empty() ? std::string() : ids.front()}, {"t", std::to_string(unixNow())}};
  if (!type.empty()) a.set("type", type);
  applyExtra(a, extra);
  NodeContent content;
  if (ids.size() > 1) {
    NodeList items;
    for (size_t i = 1; i < ids.size(); ++i) items.push_back(Node{"item", AttrMap{{"id", ids[i]}}, {}});
    content = NodeList{Node{"list", std::nullopt, std::move(items)}};
  }
  return Node{"receipt", std::move(a), std::move(content)};
}

// There is no "id" on the receipt itself; the message ids sit on the "participants" children. A
// time of 0, for the receipt or for a user, means now.
Node groupedReceiptStanza(const JID& group, const std::vector<GroupedReceiptEntry>& entries, const std::string& type,
                          int64_t t) {
  AttrMap a{{"from", group}, {"t", std::to_string(t ? t : unixNow())}};
  if (!type.empty()) a.set("type", type);
  NodeList parts;
  for (const auto& e : entries) {
    NodeList users;
    for (const auto& u : e.users) {
      AttrMap ua{{"jid", u.jid}, {"t", std::to_string(u.t ? u.t : unixNow())}};
      if (!u.type.empty()) ua.set("type", u.type);
      users.push_back(Node{"user", std::move(ua), {}});
    }
    parts.push_back(Node{"participants", AttrMap{{e.keyAttr, e.key}}, std::move(users)});
  }
  return Node{"receipt", std::move(a), std::move(parts)};
}

// The same length always gives the same bytes, so failures repeat exactly. The cast keeps the low
// byte: index 0 gives A5, index 1 gives A5 xor 25 = 80 (hex).
pv::Bytes garbageCiphertext(size_t n) {
  pv::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  return b;
}

pv::Status PeerLink::ensureSession() {
  if (peer_.hasSession(client_)) return {};
  return peer_.startSession(server_, client_);
}

// The session must exist before encrypt is called. Encryption happens once per call, and the
// returned node is the one kept for redeliver(), so a test can compare or resend the same
// ciphertext.
pv::Result<Node> PeerLink::sendPlaintext(const std::string& id, pv::ByteView plaintext, std::map<std::string, std::string> extra) {
  if (auto st = ensureSession(); !st) return pv::fail(st.error());
  auto part = peer_.encrypt(client_, plaintext);
  if (!part) return pv::fail(part.error());
  Node n = messageStanza(peer_.jid(), id, NodeList{encNode(*part)}, std::move(extra));
  if (auto st = send(n); !st) return pv::fail(st.error());
  return n;
}

pv::Result<Node> PeerLink::sendText(const std::string& id, const std::string& text, std::map<std::string, std::string> extra) {
  return sendPlaintext(id, textMessage(text), std::move(extra));
}

pv::Result<Node> PeerLink::sendGroupText(const JID& group, const std::string& id, const std::string& text, bool withSKDM,
                                         std::map<std::string, std::string> extra) {
  NodeList parts;
  std::string key = group.toString();
  // A group not seen before reads as false here, so its first message carries the SKDM; later ones
  // do so only when `withSKDM` is set.
  if (withSKDM || !groupsKeyed_[key]) {
    if (auto st = ensureSession(); !st) return pv::fail(st.error());
    // Taken before groupEncrypt below, because a distribution message describes the sender key
    // chain from its current position onwards. Made afterwards, it would not let the client read
    // this message.
    auto skdm = peer_.senderKeyDistribution(group);
    if (!skdm) return pv::fail(skdm.error());
    auto pw = peer_.encrypt(client_, senderKeyMessage(group, *skdm));
    if (!pw) return pv::fail(pw.error());
    // The pairwise part goes first, so a client that reads the parts in order has the sender key
    // before it meets the "skmsg".
    parts.push_back(encNode(*pw));
    groupsKeyed_[key] = true;
  }
  auto sk = peer_.groupEncrypt(group, textMessage(text));
  if (!sk) return pv::fail(sk.error());
  parts.push_back(encNode(*sk));
  Node n = groupMessageStanza(group, peer_.jid(), id, std::move(parts), std::move(extra));
  if (auto st = send(n); !st) return pv::fail(st.error());
  return n;
}

// Kept before sending, so redeliver() can find the stanza even when this send reports an error. A
// second stanza with the same id replaces the first.
pv::Status PeerLink::send(const Node& stanza) {
  sent_[attrText(stanza, "id")] = stanza;
  return server_.send(stanza);
}

// Goes straight to the server without encrypting again, so the client meets a ciphertext it may
// already have used, as with a real redelivery.
pv::Status PeerLink::redeliver(const std::string& id) {
  auto it = sent_.find(id);
  if (it == sent_.end()) return pv::fail("no stanza was sent with id " + id);
  return server_.send(it->second);
}

// Without `type` any type matches; with "" only a stanza whose type is absent or empty does. A
// timeout gives nullopt.
std::optional<Node> PeerLink::waitAnswer(const std::string& tag, const std::string& id, std::optional<std::string> type,
                                         std::chrono::milliseconds timeout) {
  auto got = server_.waitForNode(
      [&](const ReceivedNode& r) {
        return r.node.Tag == tag && attrText(r.node, "id") == id && (!type || attrText(r.node, "type") == *type);
      },
      timeout);
  if (!got) return std::nullopt;
  return got->node;
}

// Counts what the server has recorded up to now, without waiting. The type is not looked at, so a
// retry receipt counts along with a delivery receipt of the same id.
size_t PeerLink::countAnswers(const std::string& tag, const std::string& id) const {
  size_t n = 0;
  for (const auto& r : server_.received()) n += r.node.Tag == tag && attrText(r.node, "id") == id;
  return n;
}

}  // namespace tandri::testing
