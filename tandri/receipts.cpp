// Receipts and acknowledgements: incoming "receipt" stanzas to Receipt events (one per user for
// a grouped receipt), the "ack" of every handled stanza, the delivery receipt of a handled
// message, and read receipts.
//
// Ack: <ack class=tag id=… to=from [participant=…] [recipient=…] [type=… (not for messages)]
// [error=N]/>; a message's bot "recipient" known to BotJIDMap is named by its mapped address.
// Delivery receipt: <receipt id=… to=from [recipient] [participant] [type]/>, type "sender" for
// the user's own messages ("peer_msg" for own peer messages), "inactive" for others' while no
// active receipts are asked for.
//
// With SynchronousAck the answer goes out after the handlers ran and not at all when one failed
// or the context ended (the server then delivers the stanza again); without it at once from a
// task of its own.
#include "common/format.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/types/message_id.hpp"
#include "tandri/util/task.hpp"

namespace tandri {

std::string attrText(const Node& node, std::string_view key) {
  const AttrValue* v = node.Attrs ? node.Attrs->find(key) : nullptr;
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(v)) return std::to_string(*u);
  if (const auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  return "";
}

namespace {

void copyAttr(AttrMap& out, const Node& from, std::string_view key) {
  const AttrValue* v = from.Attrs ? from.Attrs->find(key) : nullptr;
  if (v && !std::holds_alternative<std::monostate>(*v)) out.set(std::string(key), *v);
}

}  // namespace

AttrMap buildBaseReceipt(const std::string& id, const Node& node) {
  AttrMap a{{"id", id}};
  copyAttr(a, node, "from");
  if (const AttrValue* to = a.find("from")) {
    AttrValue v = *to;
    a.erase("from");
    a.set("to", std::move(v));
  }
  copyAttr(a, node, "recipient");
  copyAttr(a, node, "participant");
  return a;
}

void Client::sendAck(const Context& ctx, const Node& node, int error) {
  AttrMap a{{"class", node.Tag}};
  copyAttr(a, node, "id");
  if (const AttrValue* from = node.Attrs ? node.Attrs->find("from") : nullptr) a.set("to", *from);
  copyAttr(a, node, "participant");
  copyAttr(a, node, "recipient");
  if (node.Tag != "message") copyAttr(a, node, "type");
  if (node.Tag == "message") {
    if (const AttrValue* r = node.Attrs ? node.Attrs->find("recipient") : nullptr) {
      if (const JID* rj = std::get_if<JID>(r); rj && rj->Server == BotServer) {
        auto it = BotJIDMap().find(*rj);
        if (it != BotJIDMap().end()) a.set("recipient", it->second);
      }
    }
  }
  if (error != 0) a.set("error", static_cast<int64_t>(error));
  if (auto st = sendNode(ctx, Node{"ack", std::move(a), {}}); !st) {
    Log->Warnf("Failed to send acknowledgement for %s %s: %v", node.Tag, attrText(node, "id"), st.error());
  }
}

Client::AckDone Client::maybeDeferredAck(const Context& ctx, const NodeRef& node) {
  auto self = shared_from_this();
  if (!SynchronousAck) {
    goJoined([self, ctx, node] { self->sendAck(ctx, *node, 0); });
    return [](bool) {};
  }
  return [self, ctx, node](bool handlerFailed) {
    if (ctx.done() || handlerFailed) {
      self->Log->Debugf("Not sending ack for node (ctx_err=%v cancelled=%t node_tag=%s)", ctx.err(), handlerFailed, node->Tag);
      return;
    }
    self->answerStanza(ctx, [self, ctx, node] { self->sendAck(ctx, *node, 0); });
  };
}

void Client::backgroundIfAsyncAck(std::function<void()> fn) {
  if (SynchronousAck) {
    fn();
  } else {
    goJoined(std::move(fn));
  }
}

void Client::sendMessageReceipt(const Context& ctx, const MessageInfo& info, const Node& node) {
  AttrMap a = buildBaseReceipt(info.ID, node);
  if (info.IsFromMe) {
    a.set("type", info.Type == "peer_msg" ? std::string("peer_msg") : std::string("sender"));
  } else if (sendActiveReceipts_.load() == 0) {
    a.set("type", std::string("inactive"));
  }
  if (auto st = sendNode(ctx, Node{"receipt", std::move(a), {}}); !st && endedByOwnStop(st.error())) {
    Log->Debugf("Receipt for %s not sent, the client stopped: %v", info.ID, st.error());
  } else if (!st) {
    Log->Warnf("Failed to send receipt for %s: %v", info.ID, st.error());
  }
}

namespace {

struct ParsedReceipt {
  std::shared_ptr<events::Receipt> receipt;
  std::vector<const Node*> participants;
};

// A receipt names messages by their ids, which the stream hands on: each keeps the one id rule,
// or the receipt is refused like any other malformed stanza, naming its sender, not the id.
pv::Status checkReceiptID(const events::Receipt& r, const std::string& id) {
  auto fault = checkMessageID(id);
  if (fault == MessageIDFault::None) return {};
  const JID& from = r.Sender.isEmpty() ? r.Chat : r.Sender;
  return pv::fail(pv::format("receipt from %s: id %s", from.toString(), describe(fault)));
}

pv::Result<ParsedReceipt> parseReceipt(Client& cli, const Node& node) {
  auto src = cli.parseMessageSource(node, false);
  if (!src) return pv::fail(src.error());
  ParsedReceipt out;
  out.receipt = std::make_shared<events::Receipt>();
  auto& r = *out.receipt;
  static_cast<MessageSource&>(r) = std::move(*src);
  auto ag = node.AttrGetter();
  r.Timestamp = ag.UnixTime("t");
  r.Type = ReceiptType{ag.OptionalString("type")};
  r.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  if (r.IsGroup && r.Sender.isEmpty()) {
    out.participants = node.GetChildrenByTag("participants");
    if (out.participants.empty()) return pv::fail(makeElementMissingError("participants", "grouped receipt"));
    for (const Node* p : out.participants) {
      auto pa = p->AttrGetter();
      std::string key = pa.OptionalString("key");
      if (auto st = checkReceiptID(r, key.empty() ? pa.OptionalString("message_id") : key); !st)
        return pv::fail(st.error());
    }
    return out;
  }
  std::string id = ag.string("id");
  if (!ag.ok()) return pv::fail(pv::errorf("failed to parse read receipt attrs: %+v", ag.error()));
  r.MessageIDs.push_back(id);
  const NodeList& kids = node.GetChildren();
  if (kids.size() == 1 && kids[0].Tag == "list") {
    for (const Node& item : kids[0].GetChildren()) {
      if (item.Tag != "item") continue;
      const AttrValue* v = item.Attrs ? item.Attrs->find("id") : nullptr;
      if (const auto* s = v ? std::get_if<std::string>(v) : nullptr) r.MessageIDs.push_back(*s);
    }
  }
  for (const std::string& each : r.MessageIDs) {
    if (auto st = checkReceiptID(r, each); !st) return pv::fail(st.error());
  }
  return out;
}

// True when a handler failed for one of the users.
bool handleGroupedReceipt(Client& cli, const events::Receipt& partial, const Node& participants) {
  auto pa = participants.AttrGetter();
  std::string id = pa.OptionalString("key");
  if (id.empty()) id = pa.OptionalString("message_id");
  bool failed = false;
  for (const Node& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      cli.Log->Warnf("Unexpected node in grouped receipt participants: %s", Client::logText(child));
      continue;
    }
    auto evt = std::make_shared<events::Receipt>(partial);
    evt->MessageIDs = {id};
    auto ua = child.AttrGetter();
    std::string t = ua.OptionalString("type");
    if (!t.empty() && t != "delivery") evt->Type = ReceiptType{t};
    evt->Timestamp = ua.UnixTime("t");
    evt->Sender = ua.jid("jid");
    if (!ua.ok()) {
      cli.Log->Warnf("Failed to parse user node %s in grouped receipt: %v", Client::logText(child), ua.error());
      continue;
    }
    if (cli.dispatchEvent(evt)) failed = true;
  }
  return failed;
}

}  // namespace

void Client::handleReceipt(const Context& ctx, const NodeRef& node) {
  auto parsed = parseReceipt(*this, *node);
  auto self = shared_from_this();
  if (!parsed) {
    Log->Warnf("Failed to parse receipt: %v", parsed.error());
    goJoined([self, ctx, node] { self->sendAck(ctx, *node, NackParsingError); });
    return;
  }
  if (!parsed->participants.empty()) {
    auto done = maybeDeferredAck(ctx, node);
    bool failed = false;
    for (const Node* p : parsed->participants) failed = handleGroupedReceipt(*this, *parsed->receipt, *p) || failed;
    done(failed);
    return;
  }
  if (parsed->receipt->Type == ReceiptTypeRetry) {
    std::shared_ptr<const events::Receipt> receipt = parsed->receipt;
    backgroundIfAsyncAck([self, ctx, receipt, node] { self->tryHandleRetryReceipt(ctx, receipt, node); });
    (void)dispatchEvent(parsed->receipt);  // the retry handling answered the stanza already
    return;
  }
  auto done = maybeDeferredAck(ctx, node);
  done(dispatchEvent(parsed->receipt));
}

pv::Status Client::MarkRead(const Context& ctx, const std::vector<std::string>& ids, TimePoint timestamp, const JID& chat,
                            const JID& sender, const std::vector<ReceiptType>& receiptTypeExtra) {
  if (ids.empty()) return pv::fail("no message IDs specified");
  if (receiptTypeExtra.size() > 1) return pv::fail("too many receipt types specified");
  ReceiptType type = receiptTypeExtra.empty() ? ReceiptTypeRead : receiptTypeExtra[0];
  // Channels, and every chat while read receipts are off in the privacy settings, are read for
  // the user alone.
  if (type == ReceiptTypeRead) {
    bool selfOnly = chat.Server == NewsletterServer ||
                    (RecvHooks.readReceiptsPrivacy && RecvHooks.readReceiptsPrivacy(ctx) == "none");
    if (selfOnly) type = ReceiptTypeReadSelf;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count();
  AttrMap a{{"id", ids[0]}, {"type", type.value}, {"to", chat}, {"t", static_cast<int64_t>(secs)}};
  if (!sender.isEmpty() && chat.Server != DefaultUserServer && chat.Server != HiddenUserServer && chat.Server != MessengerServer) {
    a.set("participant", sender.ToNonAD());
  }
  NodeContent content;
  if (ids.size() > 1) {
    NodeList items;
    for (size_t i = 1; i < ids.size(); ++i) items.push_back(Node{"item", AttrMap{{"id", ids[i]}}, {}});
    content = NodeList{Node{"list", std::nullopt, std::move(items)}};
  }
  return sendNode(ctx, Node{"receipt", std::move(a), std::move(content)});
}

}  // namespace tandri
