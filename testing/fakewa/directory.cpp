/*
 * Answers device, LID and contact lookups from tables the test fills in, and acknowledges messages
 * according to a plan the test may set. It hooks into the server as a stanza handler and passes on
 * what it does not know, so the built-in answers still apply. The tables, the plan and the
 * counters share one mutex, because tests may change them while the server is handling stanzas.
 */
#include "testing/fakewa/directory.hpp"

#include "common/encoding.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace tandri::testing {

namespace {

// A JID value is turned into text with toString(), the same form the tables use as keys, so
// lookups work for both kinds of attribute.
std::string text(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "";
}

// Agent and device are written even when they are zero: user 123 with agent 0 and device 2 gives
// "123.0:2@" followed by the server.
std::string fullForm(const JID& j) {
  return j.User + "." + std::to_string(j.RawAgent) + ":" + std::to_string(j.Device) + "@" + j.Server;
}

}  // namespace

std::string fakeParticipantHash(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  for (const JID& d : devices) texts.push_back(fullForm(d));
  // Sorting makes the hash independent of the order of the list. Duplicates are kept, so a device
  // listed twice changes the result.
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), sum);
  // Six bytes are 48 bits, which base64 turns into exactly 8 characters, so the result has 10
  // characters with its prefix.
  return "2:" + pv::base64Encode(pv::ByteView(sum, 6), pv::B64::StdRaw);
}

FakeDirectory::FakeDirectory(FakeWA& server) {
  // The handler captures this, so the directory must stay alive and in place for as long as the
  // server may pass stanzas to it.
  server.addStanzaHandler([this](int, const Node& n) { return onStanza(n); });
}

void FakeDirectory::setDevices(const JID& user, std::vector<DirectoryDevice> devices) {
  std::lock_guard l(mu_);
  devices_[user.toString()] = std::move(devices);
}

void FakeDirectory::setLID(const JID& pn, const JID& lid) {
  std::lock_guard l(mu_);
  lids_[pn.toString()] = lid;
}

void FakeDirectory::setAckPlan(std::function<AckPlan(const Node&, int)> plan) {
  std::lock_guard l(mu_);
  plan_ = std::move(plan);
}

int FakeDirectory::usyncQueries() const {
  std::lock_guard l(mu_);
  return usyncs_;
}

IqReply FakeDirectory::onStanza(const Node& n) {
  if (n.Tag == "iq" && text(n, "xmlns") == "usync") return IqReply::answer(usyncAnswer(n));
  // The tokens the sending road issues to its contacts are taken without a word.
  if (n.Tag == "iq" && text(n, "xmlns") == "privacy" && text(n, "type") == "set" &&
      n.GetOptionalChildByTag({"tokens"}).second)
    return IqReply::answer(nodes::iqResult(n));
  if (n.Tag != "message") return IqReply::builtin();
  std::function<AckPlan(const Node&, int)> plan;
  int index;
  int64_t serverID;
  {
    std::lock_guard l(mu_);
    plan = plan_;
    // Each message uses up an index and a server id, even if the plan then keeps silent or drops
    // the connection.
    index = messages_++;
    serverID = ++serverID_;
  }
  // The plan runs on a copy after the lock is released, so it can call the directory's own locking
  // methods without blocking on itself. Without a plan a default AckPlan applies.
  AckPlan p = plan ? plan(n, index) : AckPlan{};
  if (p.kind == AckPlan::Kind::Silent) return IqReply::ignore();
  if (p.kind == AckPlan::Kind::Drop) return IqReply::drop();
  AttrMap attrs{{"class", "message"}, {"id", text(n, "id")}, {"t", std::to_string(p.t)},
                {"server_id", std::to_string(serverID)}};
  // A hash from the plan replaces the one the message carried, which lets a test provoke a
  // mismatch. If the chosen value is empty, the attribute is left out.
  std::string phash = p.phash ? *p.phash : text(n, "phash");
  if (!phash.empty()) attrs.set("phash", phash);
  if (p.error != 0) attrs.set("error", std::to_string(p.error));
  return IqReply::answer(Node{"ack", std::move(attrs), std::monostate{}});
}

// Reads the tables without locking, so the caller must hold mu_. It returns nothing when the
// contact is absent or is not a plain number, and such a user is then missing from the answer.
std::optional<Node> FakeDirectory::contactAnswer(const Node& user) const {
  auto [contact, found] = user.GetOptionalChildByTag({"contact"});
  if (!found) return std::nullopt;
  std::string asked;
  if (const auto* t = std::get_if<std::string>(&contact->Content)) {
    asked = *t;
  } else if (const auto* b = std::get_if<Blob>(&contact->Content)) {
    asked = std::string(pv::text(b->view()));
  } else {
    return std::nullopt;
  }
  // "+<digits>" with or without the legacy "@c.us": the number of a phone-number address.
  std::string digits = asked.substr(asked.starts_with("+") ? 1 : 0);
  digits = digits.substr(0, digits.find('@'));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  JID pn = NewJID(digits, DefaultUserServer);
  bool known = devices_.count(pn.toString()) || lids_.count(pn.toString());
  return Node{"user", AttrMap{{"jid", pn}}, NodeList{Node{"contact", AttrMap{{"type", known ? "in" : "out"}}, asked}}};
}

Node FakeDirectory::usyncAnswer(const Node& iq) {
  std::lock_guard l(mu_);
  usyncs_++;
  auto [usync, found] = iq.GetOptionalChildByTag({"usync"});
  bool wantDevices = false, wantLID = false;
  for (const Node& q : usync->GetChildByTag({"query"}).GetChildren()) {
    wantDevices = wantDevices || q.Tag == "devices";
    wantLID = wantLID || q.Tag == "lid";
  }
  NodeList users;
  for (const Node& u : usync->GetChildByTag({"list"}).GetChildren()) {
    std::string jid = text(u, "jid");
    if (jid.empty()) {
      if (auto answer = contactAnswer(u)) users.push_back(std::move(*answer));
      continue;
    }
    auto dev = devices_.find(jid);
    auto lid = lids_.find(jid);
    // A user in neither table is left out of the list altogether. One with an empty device list
    // still counts as known and gets an empty "device-list".
    if (dev == devices_.end() && lid == lids_.end()) continue;
    NodeList kids;
    if (wantDevices && dev != devices_.end()) {
      NodeList list;
      for (const DirectoryDevice& d : dev->second) {
        AttrMap a{{"id", std::to_string(d.id)}};
        if (d.hosted) a.set("is_hosted", "true");
        list.push_back(Node{"device", std::move(a), std::monostate{}});
      }
      kids.push_back(Node{"devices", std::nullopt, NodeList{Node{"device-list", std::nullopt, std::move(list)}}});
    }
    if (wantLID && lid != lids_.end()) kids.push_back(Node{"lid", AttrMap{{"val", lid->second}}, std::monostate{}});
    // The text is parsed back so that the answer carries a JID attribute rather than a string.
    auto parsed = ParseJID(jid);
    users.push_back(Node{"user", AttrMap{{"jid", parsed ? *parsed : JID{}}}, std::move(kids)});
  }
  NodeList usyncKids{Node{"list", std::nullopt, std::move(users)}};
  return nodes::iqResult(iq, NodeList{Node{"usync", std::nullopt, std::move(usyncKids)}});
}

}  // namespace tandri::testing
