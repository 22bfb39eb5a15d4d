/*
 * Answers lookup queries sent to the fake chat server from tables that a test fills in. The
 * constructor registers a stanza handler, which runs on the server's I/O thread and picks a stored
 * reply by namespace and address, or collects stored users for a business usync. Queries it does
 * not cover get the built-in reply, so that later extensions can still answer. The test's setters
 * and the handler share one mutex-guarded state, and replies can be changed while the server runs.
 */
#include "testing/fakewa/lookups.hpp"

#include "testing/fakewa/script.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace tandri::testing {

namespace {

// Read in this order: a nonzero code gives an error, otherwise a child gives a result holding it,
// and neither gives an empty result.
struct Reply {
  std::optional<Node> child;
  int code = 0;
  std::string text;
};

std::string attrText(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return {};
}

std::string contentText(const Node& n) {
  if (const auto* s = std::get_if<std::string>(&n.Content)) return *s;
  if (const auto* b = std::get_if<Blob>(&n.Content)) return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  return {};
}

}  // namespace

// Owned jointly with the registered handler, which cannot be removed from the server, so it
// outlives the LookupsServer if need be.
struct LookupsServer::State {
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;  // xmlns + " " + address
  std::map<std::string, Node> users;
  std::map<std::string, int> counts;

  IqReply handle(const Node& iq) {
    if (iq.Tag != "iq" || attrText(iq, "type") != "get") return IqReply::builtin();
    std::string xmlns = attrText(iq, "xmlns");
    // Dispatched before the lock below, because usync() takes the same mutex itself.
    if (xmlns == "usync") return usync(iq);
    std::string addr;
    if (xmlns == "w:g2") {
      addr = attrText(iq, "to");
    } else if (xmlns == "w:profile:picture") {
      addr = attrText(iq, "target");
    } else if (xmlns == "privacy" || xmlns == "status") {
      addr = attrText(iq, "to");
    } else {
      return IqReply::builtin();
    }
    std::lock_guard l(mu);
    // Counted before the search, so queries that end in the 404 count too.
    counts[xmlns]++;
    auto it = replies.find(xmlns + " " + addr);
    if (it == replies.end()) return IqReply::answer(nodes::iqError(iq, 404, "item-not-found"));
    const Reply& r = it->second;
    if (r.code) return IqReply::answer(nodes::iqError(iq, r.code, r.text));
    if (!r.child) return IqReply::answer(nodes::iqResult(iq));
    return IqReply::answer(nodes::iqResult(iq, NodeList{*r.child}));
  }

  IqReply usync(const Node& iq) {
    auto [query, hasQuery] = iq.GetOptionalChildByTag({"usync", "query"});
    auto [list, hasList] = iq.GetOptionalChildByTag({"usync", "list"});
    // Without a "business" child the query is left to other extensions, such as one that answers
    // device lists.
    if (!hasQuery || !hasList || !query->GetOptionalChildByTag({"business"}).second) return IqReply::builtin();
    std::lock_guard l(mu);
    counts["usync"]++;
    NodeList out;
    for (const Node& user : list->GetChildren()) {
      std::string key = attrText(user, "jid");
      // A user asked for by number has no jid, so the contact text, such as "+15550100", becomes
      // the key. setUser() needs that same text.
      if (key.empty()) {
        auto [contact, found] = user.GetOptionalChildByTag({"contact"});
        if (found) key = contentText(*contact);
      }
      if (auto it = users.find(key); it != users.end()) out.push_back(it->second);
    }
    // Echoes the query's own sid. The usync child exists, since its query and list were found
    // above.
    Node usyncAnswer{"usync", AttrMap{{"sid", attrText(*iq.GetOptionalChildByTag({"usync"}).first, "sid")}},
                     NodeList{Node{"list", std::nullopt, std::move(out)}}};
    return IqReply::answer(nodes::iqResult(iq, NodeList{std::move(usyncAnswer)}));
  }
};

Node statusPrivacyList(const std::string& type, bool isDefault, const std::vector<JID>& users) {
  NodeList children;
  for (const JID& u : users) children.push_back(Node{"user", AttrMap{{"jid", u}}, std::monostate{}});
  AttrMap a{{"type", type}};
  if (isDefault) a.set("default", "true");
  return Node{"list", std::move(a), std::move(children)};
}

LookupsServer::LookupsServer(FakeWA& server) : state_(std::make_shared<State>()) {
  server.addStanzaHandler([s = state_](int, const Node& stanza) { return s->handle(stanza); });
}

void LookupsServer::answer(const std::string& xmlns, const std::string& addr, Node child) {
  std::lock_guard l(state_->mu);
  state_->replies[xmlns + " " + addr] = Reply{std::move(child), 0, {}};
}

// `code` must not be 0, which handle() would answer as an empty result.
void LookupsServer::fail(const std::string& xmlns, const std::string& addr, int code, std::string text) {
  std::lock_guard l(state_->mu);
  state_->replies[xmlns + " " + addr] = Reply{std::nullopt, code, std::move(text)};
}

void LookupsServer::answerEmpty(const std::string& xmlns, const std::string& addr) {
  std::lock_guard l(state_->mu);
  state_->replies[xmlns + " " + addr] = Reply{};
}

void LookupsServer::setUser(const std::string& key, Node user) {
  std::lock_guard l(state_->mu);
  state_->users[key] = std::move(user);
}

int LookupsServer::count(const std::string& xmlns) const {
  std::lock_guard l(state_->mu);
  // Uses find() so that asking about an unseen namespace adds no entry.
  auto it = state_->counts.find(xmlns);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace tandri::testing
