/*
 * Builds the login answers a connection script holds and the stanzas the server sends. The Login
 * factories pair a Kind with a node from the `nodes` builders, or with an empty node when nothing
 * is to be sent. The builders keep no state, so a test can call them directly and get the same
 * forms.
 */
#include "testing/fakewa/script.hpp"

#include "tandri/types/jid.hpp"

namespace tandri::testing {

Login Login::success(std::string lid, std::optional<int64_t> t) {
  // A missing `t` is filled with the server clock's now when the answer is sent; -1 marks it.
  return {Kind::Answer, nodes::success(std::move(lid), t.value_or(-1))};
}
Login Login::failure(int reason, AttrMap extra) { return {Kind::Answer, nodes::failure(reason, std::move(extra))}; }
Login Login::streamError(std::string code, std::string conflictType, bool typeOnStreamError) {
  return {Kind::Answer, nodes::streamError(std::move(code), std::move(conflictType), typeOnStreamError)};
}
// Silence, drop and close send no stanza, so their node stays empty and only `kind` matters.
Login Login::silence() { return {Kind::Silence, {}}; }
Login Login::drop() { return {Kind::Drop, {}}; }
Login Login::close() { return {Kind::Close, {}}; }

namespace nodes {

// Writes `t` as given, so the -1 marker appears here as the text "-1" until the sender replaces
// it.
Node success(std::string lid, int64_t t) {
  AttrMap a{{"t", std::to_string(t)}};
  if (!lid.empty()) {
    auto j = ParseJID(lid);
    // A lid that does not parse is kept as plain text, which lets a test send a malformed one.
    a.set("lid", j ? AttrValue(*j) : AttrValue(lid));
  }
  return Node{"success", std::move(a), {}};
}

Node failure(int reason, AttrMap extra) {
  // Set last, so `reason` wins over a "reason" passed in `extra`.
  extra.set("reason", std::to_string(reason));
  return Node{"failure", std::move(extra), {}};
}

// With code "" and type "replaced" the result is a stream:error without a code, holding one
// conflict child of that type; with `typeOnStreamError` it has the type attribute and no child.
Node streamError(std::string code, std::string conflictType, bool typeOnStreamError) {
  AttrMap a;
  if (!code.empty()) a.set("code", std::move(code));
  Node n{"stream:error", std::move(a), {}};
  if (!conflictType.empty()) {
    if (typeOnStreamError) {
      n.Attrs->set("type", std::move(conflictType));
    } else {
      n.Content = NodeList{Node{"conflict", AttrMap{{"type", std::move(conflictType)}}, {}}};
    }
  }
  return n;
}

Node streamEnd() { return Node{"xmlstreamend", {}, {}}; }

Node ibOffline(int count) { return ibChildren({Node{"offline", AttrMap{{"count", std::to_string(count)}}, {}}}); }

// `total` is sent as passed, not summed from the four parts, so the caller keeps them consistent.
Node ibOfflinePreview(int total, int appdata, int message, int notification, int receipt) {
  return ibChildren({Node{"offline_preview",
                          AttrMap{{"count", std::to_string(total)},
                                  {"appdata", std::to_string(appdata)},
                                  {"message", std::to_string(message)},
                                  {"notification", std::to_string(notification)},
                                  {"receipt", std::to_string(receipt)}},
                          {}}});
}

Node ibChildren(NodeList children) { return Node{"ib", AttrMap{{"from", ServerJID}}, std::move(children)}; }

namespace {
// Copies the request's id so that the client can match the answer to its query; a request without
// an id gets an answer without one.
AttrMap answerAttrs(const Node& request, std::string type) {
  AttrMap a{{"from", ServerJID}, {"type", std::move(type)}};
  if (request.Attrs) {
    if (const AttrValue* id = request.Attrs->find("id")) a.set("id", *id);
  }
  return a;
}
}  // namespace

Node iqResult(const Node& request, NodeContent content) { return Node{"iq", answerAttrs(request, "result"), std::move(content)}; }

Node iqError(const Node& request, int code, std::string text) {
  return Node{"iq", answerAttrs(request, "error"),
              NodeList{Node{"error", AttrMap{{"code", std::to_string(code)}, {"text", std::move(text)}}, {}}}};
}

}  // namespace nodes

}  // namespace tandri::testing
