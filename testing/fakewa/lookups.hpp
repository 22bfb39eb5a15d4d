// LookupsServer: the loopback chat server's answers to the account's lookups: group metadata
// ("w:g2" get with <query/>, or <pictures/> for a community picture), privacy settings
// ("privacy" get), status privacy ("status" get), profile pictures ("w:profile:picture" get) and
// the user queries that ask about users' business names ("usync" with a <business/> query
// child). Test-only.
//
// Answers are keyed by the address a query is about: the "to" of a group or community query,
// the "target" of a picture query, "s.whatsapp.net" for privacy and status queries. A query
// without an answer set gets 404 "item-not-found", as the server gives for an unknown group or a
// missing picture. A usync query is answered with the user elements set for its users (a "user"
// child's "jid", or the text of its "contact"), in the request's order, leaving out users without
// one; other usync queries (device lists) are left to the server's other handlers.
//
// The handler holds the state by shared_ptr, so it stays valid for as long as the server runs.
#pragma once

#include "tandri/binary/node.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tandri::testing {

// One "list" of a status privacy answer: "type", "default" = "true" when set, and a "user" child
// with "jid" per address.
Node statusPrivacyList(const std::string& type, bool isDefault, const std::vector<JID>& users);

class LookupsServer {
 public:
  // Adds the handler to `server`.
  explicit LookupsServer(FakeWA& server);

  // A result holding `child` for a "get" of `xmlns` about `addr`.
  void answer(const std::string& xmlns, const std::string& addr, Node child);
  // An error answer with this code and text instead.
  void fail(const std::string& xmlns, const std::string& addr, int code, std::string text);
  // A result with no child at all.
  void answerEmpty(const std::string& xmlns, const std::string& addr);
  // The "user" element that usync answers for `key`.
  void setUser(const std::string& key, Node user);
  // Queries seen so far of `xmlns` (any address).
  int count(const std::string& xmlns) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tandri::testing
