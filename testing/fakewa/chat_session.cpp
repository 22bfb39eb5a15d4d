/*
 * Plays the server's half of a chat connection step by step: the bytes of one frame go in, and a
 * list of sends, closes and drops comes back for the caller to carry out. The client hello has to
 * come first, then the client finish, and from then on each frame is decrypted, decoded and
 * handled as a node. The script picks the faults and the login answer the client meets, while the
 * hub is told of received nodes and asked for a reply before the built-in answers are used. Nodes
 * leave here marshalled but unsealed.
 */
#include "testing/fakewa/chat_session.hpp"

#include "common/format.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "testing/fakewa/prekey_upload.hpp"

namespace tandri::testing {

namespace {

using HandshakeMessage = WAWebProtobufsWa6::HandshakeMessage;

std::string str(pv::ByteView b) { return std::string(pv::text(b)); }

// Gives an empty string when the node has no attributes, lacks the key, or holds a value of
// another type such as a JID, so callers cannot tell these cases from an attribute that is really
// empty.
std::string textAttr(const Node& n, std::string_view key) {
  if (!n.Attrs) return {};
  const AttrValue* v = n.Attrs->find(key);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

SessionAction closeAction(int code = 1000) { return {SessionAction::Kind::Close, {}, code, {}}; }
SessionAction dropAction() { return {SessionAction::Kind::Drop, {}, 0, {}}; }

// A close or drop has to be the last action of a list, because the connection sends nothing more
// once it has met one. That is why the stream end node is pushed before the close.
void appendEnding(std::vector<SessionAction>& out, Ending e) {
  switch (e) {
    case Ending::Keep: break;
    case Ending::Close: out.push_back(closeAction()); break;
    case Ending::StreamEndThenClose:
      out.push_back(ChatSession::sendNode(nodes::streamEnd()));
      out.push_back(closeAction());
      break;
    case Ending::Drop: out.push_back(dropAction()); break;
  }
}

}  // namespace

// The key, authority and clock are held as plain pointers and the hub as a reference, so all of
// them must outlive the session. The static key is read right here to build the responder and must
// not be null.
ChatSession::ChatSession(int index, ConnectionScript script, ServerIdentity id, SessionHub& hub)
    : index_(index), script_(std::move(script)), id_(id), hub_(hub), responder_(id.staticKey->Priv) {}

SessionAction ChatSession::sendNode(const Node& n, std::chrono::milliseconds delay) {
  auto payload = marshal(n);
  // Marshal fails only for nodes beyond the format's limits, which no test builds on purpose.
  if (!payload) std::abort();
  return {SessionAction::Kind::SendNode, std::move(*payload), 0, delay};
}

// Moves to Done before returning, so frames that still arrive get an empty list. Callers return
// this result directly, which makes the close the only action of that step.
std::vector<SessionAction> ChatSession::fail(std::string why) {
  state_ = State::Done;
  hub_.failed(index_, std::move(why));
  return {closeAction()};
}

std::vector<SessionAction> ChatSession::onFrame(pv::ByteView frame) {
  switch (state_) {
    case State::Hello: return onHello(frame);
    case State::Finish: return onFinish(frame);
    case State::Open: return onNode(frame);
    case State::Done: return {};
  }
  return {};
}

std::vector<SessionAction> ChatSession::onHello(pv::ByteView frame) {
  HandshakeMessage msg;
  if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !msg.has_clienthello()) {
    return fail("first frame is not a client hello");
  }
  const auto& hello = msg.clienthello();
  // A hello that already carries a static key or a payload is refused too, since this server takes
  // both from the client finish.
  if (hello.ephemeral().size() != 32 || hello.has_static_() || hello.has_payload()) {
    return fail(pv::format("client hello must carry only a 32-byte ephemeral key (ephemeral %d bytes)",
                           hello.ephemeral().size()));
  }
  // Finish is the state for a normal run. The faults below that end the exchange set Done instead,
  // so a later client frame gets no answer; the remaining faults reach the default and shape the
  // hello built further down.
  state_ = State::Finish;
  switch (script_.hello) {
    case HelloFault::Silence: state_ = State::Done; return {};
    case HelloFault::Close: state_ = State::Done; return {closeAction()};
    case HelloFault::Garbage:
      state_ = State::Done;
      return {{SessionAction::Kind::SendHandshake, pv::toBytes(std::string("\x0a\x05\x01", 3)), 0, {}}};
    default: break;
  }
  pv::Bytes chain = id_.authority->mint(script_.cert, id_.staticKey->Pub, id_.clock->now());
  pv::Bytes static33;
  // The overlong key is the real public key with one byte appended. In other scripts static33
  // stays empty, and the certificate is minted over the unaltered key either way.
  if (script_.hello == HelloFault::Static33) {
    static33.assign(id_.staticKey->Pub.begin(), id_.staticKey->Pub.end());
    static33.push_back(0x01);
  }
  auto sh = responder_.respond(pv::view(hello.ephemeral()), chain, static33);
  if (!sh) return fail(pv::format("server hello: %v", sh.error()));
  HandshakeMessage out;
  auto* s = out.mutable_serverhello();
  // The faults from here on are applied to copies after respond() has run, so the responder's own
  // handshake state still rests on the unaltered values.
  std::string eph = str(sh->ephemeral);
  if (script_.hello == HelloFault::Ephemeral31) eph.pop_back();
  if (script_.hello == HelloFault::Ephemeral33) eph.push_back('\x01');
  s->set_ephemeral(eph);
  std::string encStatic = str(sh->encryptedStatic);
  // Flipping one bit of the last byte keeps the length as it was, so a length check passes and
  // only authentication of the encrypted key can notice the change.
  if (script_.hello == HelloFault::BadStaticTag) encStatic.back() ^= 0x01;
  if (script_.hello != HelloFault::NoStatic) s->set_static_(encStatic);
  if (script_.hello != HelloFault::NoPayload) s->set_payload(str(sh->encryptedPayload));
  // A broken hello or chain ends the handshake on the client's side; the server only waits.
  return {{SessionAction::Kind::SendHandshake, pv::toBytes(out.SerializeAsString()), 0, {}}};
}

std::vector<SessionAction> ChatSession::onFinish(pv::ByteView frame) {
  HandshakeMessage msg;
  if (!msg.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !msg.has_clientfinish()) {
    return fail("second frame is not a client finish");
  }
  const auto& fin = msg.clientfinish();
  auto done = responder_.finish(ClientFinish{pv::toBytes(fin.static_()), pv::toBytes(fin.payload())});
  if (!done) return fail(pv::format("client finish: %v", done.error()));
  WAWebProtobufsWa6::ClientPayload payload;
  if (!payload.ParseFromArray(done->payload.data(), static_cast<int>(done->payload.size()))) {
    return fail("client payload does not decode");
  }
  // The transport is taken only after finish() has accepted the message. Filling transport_ is
  // what makes seal() start to work, so it has to happen before a login answer is handed out.
  auto transport = responder_.transport();
  if (!transport) return fail(pv::format("transport keys: %v", transport.error()));
  transport_.emplace(std::move(*transport));

  ClientHandshake hs;
  std::copy(done->clientStatic.begin(), done->clientStatic.end(), hs.clientStatic.begin());
  hs.payload = std::move(done->payload);
  hs.registration = payload.has_devicepairingdata();
  hs.username = payload.username();
  hs.device = payload.device();
  hs.passive = payload.passive();
  hs.pull = payload.pull();
  // A login from the hub replaces only the script's login; the afterLogin nodes, the login delay
  // and the scripted ending still apply to it.
  if (auto login = hub_.loginFor(index_, hs)) script_.login = std::move(*login);
  // Copied out because hs is moved into handshakeDone() on the next step, while the hold decision
  // below still needs the value.
  const bool registration = hs.registration;
  hub_.handshakeDone(index_, std::move(hs));
  state_ = State::Open;
  auto answer = loginActions();
  // The complete answer is built before the hub may take it, so a held login can be released later
  // without coming back here. The session is already open by then and goes on handling frames
  // while the answer is held.
  if (!registration && hub_.holdLogin(index_, answer)) return {};
  return answer;
}

std::vector<SessionAction> ChatSession::loginActions() {
  std::vector<SessionAction> out;
  const Login& login = script_.login;
  Ending ending = Ending::Keep;
  switch (login.kind) {
    case Login::Kind::Silence: break;
    case Login::Kind::Drop: ending = Ending::Drop; break;
    case Login::Kind::Close: ending = Ending::Close; break;
    case Login::Kind::Answer: {
      Node n = login.node;
      // A scripted "t" of "-1" asks for the current time. The stamp goes on the copy n, so the
      // script's own node keeps its "-1"; other values go out as written.
      if (n.Tag == "success" && textAttr(n, "t") == "-1") {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(id_.clock->now().time_since_epoch()).count();
        n.Attrs->set("t", std::to_string(secs));
      }
      if (n.Tag == "failure" || n.Tag == "stream:error") ending = Ending::Close;
      out.push_back(sendNode(n));
      for (const Node& after : script_.afterLogin) out.push_back(sendNode(after));
      break;
    }
  }
  // A scripted ending wins over the one derived from the login. A "failure" node by itself gives
  // send, then close; with a scripted Keep the close is left out and the connection stays up.
  appendEnding(out, script_.ending.value_or(ending));
  // Only the first action gets the delay, since a wait also holds back the rest of the list: with
  // 200 ms and two nodes, both go out after 200 ms, not after 200 and 400. Silence without an
  // ending leaves the list empty, with no front to touch.
  if (!out.empty()) out.front().delay = script_.loginDelay;
  return out;
}

std::vector<SessionAction> ChatSession::onNode(pv::ByteView frame) {
  auto plain = transport_->open(frame);
  if (!plain) return fail(pv::format("transport frame does not open: %v", plain.error()));
  pv::Bytes storage;
  auto body = unpack(*plain, storage);
  if (!body) return fail(pv::format("frame does not unpack: %v", body.error()));
  auto node = unmarshal(*body);
  if (!node) return fail(pv::format("frame does not decode: %v", node.error()));
  // The hub sees the node before a reply is chosen, so stanzas that are ignored or end the
  // connection are reported as well.
  hub_.nodeReceived(index_, *node);

  if (node->Tag == "ib") {
    for (const Node& c : node->GetChildren()) {
      if (c.Tag == "unified_session") hub_.unifiedSession(textAttr(c, "id"));
    }
  }
  std::string type = textAttr(*node, "type");
  // Results and errors the client sends back are "iq" nodes too. Asking for an id and a type of
  // "get" or "set" keeps the server from answering those.
  bool infoQuery = node->Tag == "iq" && !textAttr(*node, "id").empty() && (type == "get" || type == "set");
  IqReply reply = hub_.askHandler(index_, *node, infoQuery);
  switch (reply.kind) {
    case IqReply::Kind::Builtin: return infoQuery ? builtinAnswer(*node) : std::vector<SessionAction>{};
    case IqReply::Kind::Answer: return {sendNode(reply.node, reply.delay)};
    case IqReply::Kind::Ignore: return {};
    // Done is set at once, so a frame that arrives before the connection has really ended is not
    // answered.
    case IqReply::Kind::Drop: state_ = State::Done; return {dropAction()};
    case IqReply::Kind::Close: state_ = State::Done; return {closeAction()};
  }
  return {};
}

// Tries namespace, type and first child in turn. A query that matches nothing gets a 501 error, so
// the client is not left waiting for a reply.
std::vector<SessionAction> ChatSession::builtinAnswer(const Node& iq) {
  const std::string ns = textAttr(iq, "xmlns"), type = textAttr(iq, "type");
  const NodeList& kids = iq.GetChildren();
  auto firstTag = [&]() -> std::string { return kids.empty() ? std::string() : kids.front().Tag; };
  if (ns == "w:p" && type == "get") {
    if (!hub_.pinged()) return {};
    return {sendNode(nodes::iqResult(iq))};
  }
  if (ns == "encrypt" && type == "get" && firstTag() == "count") {
    Node count{"count", AttrMap{{"value", std::to_string(hub_.preKeyCount())}}, {}};
    return {sendNode(nodes::iqResult(iq, NodeList{std::move(count)}))};
  }
  if (ns == "encrypt" && type == "get" && firstTag() == "key") return {sendNode(bundleAnswer(iq))};
  if (isPreKeyUpload(iq)) {
    PreKeyUpload up = parsePreKeyUpload(iq);
    up.connection = index_;
    // The verdict is read before up is moved away. The hub receives faulty uploads as well, with
    // their problem text, while the client gets a 400 for them.
    bool sound = up.problem.empty();
    hub_.preKeysUploaded(std::move(up));
    return {sendNode(sound ? nodes::iqResult(iq) : nodes::iqError(iq, 400, "bad-request"))};
  }
  if (ns == "passive" && type == "set" && (firstTag() == "passive" || firstTag() == "active")) {
    hub_.passiveSet(firstTag() == "passive");
    return {sendNode(nodes::iqResult(iq))};
  }
  return {sendNode(nodes::iqError(iq, 501, "feature-not-implemented"))};
}

// One "user" answer per requested "user" element; the "jid" attribute goes back as it came.
Node ChatSession::bundleAnswer(const Node& iq) {
  auto blob = [](const char* tag, const pv::Bytes& b) { return Node{tag, std::nullopt, Blob(b)}; };
  // Fills the buffer from its last byte backwards, taking the low eight bits each time: 258 over 3
  // bytes becomes 00 01 02. Bits that do not fit are lost, so a 3-byte id holds at most 16777215.
  auto bigEndian = [](uint32_t v, int n) {
    pv::Bytes out(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    return out;
  };
  auto keyNode = [&](const char* tag, const UploadedPreKey& k) {
    NodeList kids{blob("id", bigEndian(k.id, 3)), blob("value", k.pub)};
    if (!k.signature.empty()) kids.push_back(blob("signature", k.signature));
    return Node{tag, std::nullopt, std::move(kids)};
  };
  NodeList users;
  // The front() call needs at least one child; the caller has already checked that the first child
  // is "key". Entries without a "jid" are skipped and get no "user" in the answer.
  for (const Node& req : iq.GetChildren().front().GetChildren()) {
    if (req.Tag != "user" || !req.Attrs || !req.Attrs->contains("jid")) continue;
    const AttrValue& jidAttr = *req.Attrs->find("jid");
    std::string jid;
    if (const auto* j = std::get_if<JID>(&jidAttr)) jid = j->toString();
    if (const auto* t = std::get_if<std::string>(&jidAttr)) jid = *t;
    NodeList kids;
    // An address the hub does not know gets a 404 inside its own "user" element, so the other
    // requested users still receive their keys. The "key" element is left out when the bundle has
    // no such key, but "skey" is sent with each bundle.
    if (auto b = hub_.peerBundle(jid)) {
      kids.push_back(blob("registration", bigEndian(b->registrationID, 4)));
      NodeList keys{blob("identity", b->identity)};
      if (b->preKey) keys.push_back(keyNode("key", *b->preKey));
      keys.push_back(keyNode("skey", b->signedPreKey));
      kids.push_back(Node{"keys", std::nullopt, std::move(keys)});
    } else {
      kids.push_back(Node{"error", AttrMap{{"code", "404"}, {"text", "item-not-found"}}, {}});
    }
    users.push_back(Node{"user", AttrMap{{"jid", jidAttr}}, std::move(kids)});
  }
  return nodes::iqResult(iq, NodeList{Node{"list", std::nullopt, std::move(users)}});
}

pv::Result<pv::Bytes> ChatSession::seal(pv::ByteView plain) {
  if (!transport_) return pv::fail("the handshake has not finished");
  return transport_->seal(plain);
}

}  // namespace tandri::testing
