/*
 * Builds the "ack" node that answers a stanza and controls when it is sent. deferredAck either
 * starts the sending in a task or hands back a completion that does it; both ways end in sendAck,
 * which logs a failed send and does not report it to the caller. The closures keep the client
 * alive through shared_from_this and hold their own copies of the context and the stanza
 * reference.
 */
#include "tandri/notif_ack.hpp"

#include "tandri/util/task.hpp"

namespace tandri {

namespace {
void copyAttr(const Node& from, std::string_view key, std::string_view as, AttrMap& to) {
  const AttrValue* v = from.Attrs ? from.Attrs->find(key) : nullptr;
  if (!v) return;
  if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return;
  if (const auto* j = std::get_if<JID>(v); j && j->isEmpty()) return;
  to.set(std::string(as), *v);
}

void sendAck(Client& cli, const Context& ctx, const Node& stanza) {
  Node ack = buildNotifAck(stanza);
  if (auto st = cli.sendNode(ctx, ack); !st) {
    std::string id;
    if (const AttrValue* v = stanza.Attrs ? stanza.Attrs->find("id") : nullptr) {
      if (const auto* s = std::get_if<std::string>(v)) id = *s;
    }
    cli.Log->Warnf("Failed to send acknowledgement for %s %s: %v", stanza.Tag, id, st.error());
  }
}
}  // namespace

Node buildNotifAck(const Node& stanza) {
  AttrMap attrs;
  attrs.set("class", stanza.Tag);
  copyAttr(stanza, "id", "id", attrs);
  copyAttr(stanza, "from", "to", attrs);
  copyAttr(stanza, "participant", "participant", attrs);
  copyAttr(stanza, "recipient", "recipient", attrs);
  // For a "message" stanza the type is left out of the ack.
  if (stanza.Tag != "message") copyAttr(stanza, "type", "type", attrs);
  return Node{"ack", std::move(attrs), std::monostate{}};
}

std::function<void(bool)> deferredAck(Client& cli, const Context& ctx, const NodeRef& stanza) {
  if (!cli.SynchronousAck) {
    go([self = cli.shared_from_this(), ctx, stanza] { sendAck(*self, ctx, *stanza); });
    return [](bool) {};
  }
  return [self = cli.shared_from_this(), ctx, stanza](bool cancelled) {
    // The context is tested when the completion runs, so one that ended during the handling also
    // holds the ack back.
    if (ctx.done() || cancelled) {
      self->Log->Debugf("Not sending ack for node (ctx_err: %v, cancelled: %t, node_tag: %s)", ctx.err(), cancelled,
                        stanza->Tag);
      return;
    }
    sendAck(*self, ctx, *stanza);
  };
}

}  // namespace tandri
