// Frame intake, node sending, info queries and their response waiters.
//
// Waiters: request id → channel with room for one node. A waiter is registered before its request
// is sent, taken out of the table by its answer, or handed the stream-end (or stream-error) node
// when the connection ends; the table is then replaced as a whole, so waiters registered
// afterwards belong to the next connection. An info query cut off by a dropped connection is
// sent again, once, on the next connection (same bytes, new keys), unless it asked not to be or
// the drop looks like an authentication failure.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "common/encoding.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/handler_queue.hpp"
#include "tandri/util/timer.hpp"

namespace tandri {

// The copy taken under the lock keeps the socket object alive for the caller even if another
// thread replaces socket_ right after. It can be null, so callers test it before use.
std::shared_ptr<NoiseSocket> Client::currentSocket() {
  std::shared_lock l(socketLock_);
  return socket_;
}

// fetch_add returns the old value, so a counter at 0 gives the suffix 1. The increment is atomic,
// so concurrent callers get different numbers.
std::string Client::generateRequestID() { return uniqueID_ + std::to_string(idCounter_.fetch_add(1) + 1); }

// Keeps keep-alive traffic out of the debug logs in both directions: a request and its answer
// carry the same id, so one stored id recognises both. An iq with content never matches.
bool Client::isKeepAliveNode(const Node& node) const {
  if (node.Tag != "iq" || !std::holds_alternative<std::monostate>(node.Content)) return false;
  std::shared_ptr<const std::string> id;
  {
    std::lock_guard l(keepAliveIDMu_);
    id = lastKeepAliveID_;
  }
  if (!id || !node.Attrs) return false;
  const AttrValue* v = node.Attrs->find("id");
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s && *s == *id;
}

pv::Status Client::sendNode(const Context& ctx, const Node& node) { return sendNodeAndGetData(ctx, node, nullptr); }

// `payload` receives the encoded node even when SendFrame fails, but stays untouched when there is
// no socket or the encoding fails. sendIQ keeps these bytes so that retryFrame can send them on
// another socket.
pv::Status Client::sendNodeAndGetData(const Context& ctx, const Node& node, pv::Bytes* payload) {
  auto sock = currentSocket();
  if (!sock) return pv::fail(ErrNotConnected);
  auto data = marshal(node);
  if (!data) return pv::fail(data.error());
  if (!isKeepAliveNode(node) && sendLog_->enabled(Logger::Level::Debug)) sendLog_->Debugf("%s", logText(node));
  auto st = sock->SendFrame(ctx, *data);
  if (payload) *payload = std::move(*data);
  return st;
}

// Waiters are tried before handlers, so a node that answers a pending request is not queued for a
// handler as well. A frame that cannot be unpacked or decoded is logged and dropped.
void Client::handleFrame(const Context& connCtx, pv::ByteView data, const StanzaQueue& queue) {
  pv::Bytes storage;
  auto unpacked = unpack(data, storage);
  if (!unpacked) {
    Log->Warnf("Failed to decompress frame: %v", unpacked.error());
    Log->Debugf("Errored frame hex: %s", pv::hexEncode(data));
    return;
  }
  auto decoded = unmarshal(*unpacked);
  if (!decoded) {
    Log->Warnf("Failed to decode node in frame: %v", decoded.error());
    Log->Debugf("Errored frame hex: %s", pv::hexEncode(*unpacked));
    return;
  }
  auto node = std::make_shared<const Node>(std::move(*decoded));
  if (!isKeepAliveNode(*node) && recvLog_->enabled(Logger::Level::Debug)) recvLog_->Debugf("%s", logText(*node));
  if (node->Tag == "xmlstreamend") {
    if (!isExpectedDisconnect()) Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(connCtx, node)) return;
  bool handled;
  {
    std::lock_guard l(handlersMu_);
    handled = nodeHandlers_.count(node->Tag) > 0;
  }
  if (handled) {
    enqueueNode(Log, connCtx, queue, std::move(node));
  } else if (node->Tag != "ack") {
    // An ack that no waiter claimed and no handler is registered for is dropped without this log
    // line.
    Log->Debugf("Didn't handle WhatsApp node %s", node->Tag);
  }
}

// The table and the caller hold the same channel. Its one slot lets the answer be stored before
// the caller starts to wait. Registering an id that is already present replaces the earlier
// waiter.
HandlerQueue Client::waitResponse(const std::string& reqID) {
  HandlerQueue ch(1);
  std::lock_guard l(responseWaitersLock_);
  responseWaiters_[reqID] = ch;
  return ch;
}

void Client::cancelResponse(const std::string& reqID, const HandlerQueue& ch) {
  ch.close();
  std::lock_guard l(responseWaitersLock_);
  responseWaiters_.erase(reqID);
}

// Returns false when nothing waits for the id, so that handleFrame goes on to the handlers, for
// example with an iq the server started itself. Once a waiter was found it returns true, whatever
// the send gives.
bool Client::receiveResponse(const Context& connCtx, const NodeRef& node) {
  if (node->Tag != "iq" && node->Tag != "ack") return false;
  const AttrValue* v = node->Attrs ? node->Attrs->find("id") : nullptr;
  const auto* id = v ? std::get_if<std::string>(v) : nullptr;
  if (!id) return false;
  HandlerQueue waiter;
  {
    // Lookup and removal share one lock, so an answer and clearResponseWaiters cannot both claim a
    // waiter. The send comes after the lock is released, so it cannot hold up other requests.
    std::lock_guard l(responseWaitersLock_);
    auto it = responseWaiters_.find(*id);
    if (it == responseWaiters_.end()) return false;
    waiter = it->second;
    responseWaiters_.erase(it);
  }
  (void)waiter.send(connCtx, node);
  return true;
}

void Client::clearResponseWaiters(const NodeRef& node) {
  std::map<std::string, HandlerQueue> old;
  {
    std::lock_guard l(responseWaitersLock_);
    // The swap leaves an empty table at once; the old waiters are then served without the lock.
    old.swap(responseWaiters_);
  }
  for (auto& [id, ch] : old) {
    NodeRef n = node;
    if (!ch.trySend(n)) ch.close();
  }
}

// A generated id is written back into `query`, because sendIQ needs it again for the retry.
pv::Result<Client::AsyncIQ> Client::sendIQAsyncAndGetData(const Context& ctx, infoQuery& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  HandlerQueue waiter = waitResponse(query.ID);
  AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.set("smax_id", query.SMaxID);
  // An address counts as set when it has a server, so one with an empty user part is still sent.
  if (!query.To.Server.empty()) attrs.set("to", query.To);
  if (!query.Target.Server.empty()) attrs.set("target", query.Target);
  pv::Bytes payload;
  auto st = sendNodeAndGetData(ctx, Node{"iq", std::move(attrs), query.Content}, &payload);
  if (!st) {
    // No answer can be expected after a failed send, so the waiter is taken out here instead of
    // lingering until the connection ends.
    cancelResponse(query.ID, waiter);
    return pv::fail(st.error());
  }
  return AsyncIQ{waiter, std::move(payload)};
}

namespace {

// The first test compares pointers: it matches the shared stream-end node itself, not another node
// with equal content.
bool isStreamEnd(const NodeRef& n) { return n == xmlStreamEndNode() || n->Tag == "stream:error"; }

}  // namespace

// The answer on `waiter`, the time-out (`timeout` > 0 only) or the end of ctx.
pv::Result<NodeRef> awaitAnswer(Clock& clock, const Context& ctx, const HandlerQueue& waiter, Duration timeout) {
  std::optional<Timer> timer;
  // Without a timer the wait ends only with an answer or with ctx. Since sendIQ replaces a zero
  // timeout by the configured one, a negative value is how a query asks for no limit.
  if (timeout > Duration::zero()) timer.emplace(clock, timeout);
  std::optional<NodeRef> got;
  Select sel;
  int answer = sel.recv(waiter, &got);
  int stop = sel.done(ctx);
  if (timer) sel.signal(timer->signal());
  int idx = sel.wait();
  if (idx == answer) {
    // A closed waiter (its slot was full when the table was cleared) means the connection ended.
    return got ? *got : xmlStreamEndNode();
  }
  if (idx == stop) return pv::fail(ctx.err());
  return pv::fail(ErrIQTimedOut);
}

namespace {

std::string textAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

}  // namespace

// A plain stream end is not an authentication failure and returns false, so the query may be
// retried. A stream:error counts with code 401, or with type "replaced" or "device_removed", read
// from the conflict child if there is one and otherwise from the node itself.
bool isAuthErrorDisconnect(const Node& node) {
  if (node.Tag != "stream:error") return false;
  if (textAttr(node, "code") == "401") return true;
  auto [conflict, found] = node.GetOptionalChildByTag({"conflict"});
  std::string type = textAttr(found ? *conflict : node, "type");
  return type == "replaced" || type == "device_removed";
}

// Without an error child, the code and text keep their defaults and RawNode alone describes the
// failure.
pv::Error parseIQError(const NodeRef& node) {
  IQError e;
  e.RawNode = node;
  auto [child, found] = node->GetOptionalChildByTag({"error"});
  if (found) {
    e.ErrorNode = std::make_shared<const Node>(*child);
    auto ag = child->AttrGetter();
    e.Code = ag.OptionalInt("code");
    e.Text = ag.OptionalString("text");
  }
  return makeIQError(std::move(e));
}

pv::Result<NodeRef> Client::sendIQ(const Context& ctx, infoQuery query) {
  if (query.Timeout == Duration::zero()) query.Timeout = settings_.requestTimeout;
  auto sent = sendIQAsyncAndGetData(ctx, query);
  if (!sent) return pv::fail(sent.error());
  auto answer = awaitAnswer(clock_, ctx, sent->waiter, query.Timeout);
  if (!answer) return answer;
  NodeRef res = *answer;
  if (isStreamEnd(res)) {
    if (query.NoRetry) return pv::fail(makeDisconnectedError("info query", res));
    // The retry gets the full timeout again, not what is left of it. With a 20 s timeout and a 5 s
    // reconnect wait, the call can take about 45 s.
    auto retried = retryFrame(ctx, "info query", query.ID, sent->payload, res, query.Timeout);
    if (!retried) return retried;
    res = *retried;
  }
  std::string type = textAttr(*res, "type");
  if (res->Tag == "iq" && type == "result") return res;
  // Callers that want the answer alongside the error find it in the IQError's RawNode.
  if (res->Tag == "iq" && type == "error") return pv::fail(parseIQError(res));
  // What remains is an ack or an iq of some other type, reported as an IQError with just the raw
  // node.
  IQError e;
  e.RawNode = res;
  return pv::fail(makeIQError(std::move(e)));
}

pv::Result<NodeRef> Client::retryFrame(const Context& ctx, const std::string& reqType, const std::string& id,
                                       const pv::Bytes& data, const NodeRef& origResp, Duration timeout) {
  if (isAuthErrorDisconnect(*origResp)) {
    Log->Debugf("%s (%s) was interrupted by websocket disconnection (%s), not retrying as it looks like an auth error",
                id, reqType, logText(*origResp));
    return pv::fail(makeDisconnectedError(reqType, origResp));
  }
  Log->Debugf("%s (%s) was interrupted by websocket disconnection (%s), waiting for reconnect to retry...", id,
              reqType, logText(*origResp));
  if (!WaitForConnection(settings_.retryReconnectWait)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed %s (%s)", reqType, id);
    return pv::fail(makeDisconnectedError(reqType, origResp));
  }
  // Fetched again because the socket of the first attempt is gone, and the new one may have
  // dropped since the wait ended.
  auto sock = currentSocket();
  if (!sock) return pv::fail(ErrNotConnected);
  // The first waiter left the table when the connection ended, so the id needs a new one. It must
  // be the same id, since it is already encoded in `data`.
  HandlerQueue waiter = waitResponse(id);
  if (auto st = sock->SendFrame(ctx, data); !st) {
    cancelResponse(id, waiter);
    return pv::fail(st.error());
  }
  auto answer = awaitAnswer(clock_, ctx, waiter, timeout);
  if (!answer) return answer;
  // A second stream end is final, which limits a query to two sends. Other answers go back
  // unchecked; sendIQ looks at their type.
  if (isStreamEnd(*answer)) {
    Log->Debugf("Retrying %s %s was interrupted by websocket disconnection (%s), not retrying anymore", reqType, id,
                logText(**answer));
    return pv::fail(makeDisconnectedError(pv::format("%s (retry)", reqType), *answer));
  }
  return answer;
}

}  // namespace tandri
