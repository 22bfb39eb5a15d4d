// "chatstate" (typing) and "presence" (online, last seen) stanzas into events. Neither is
// acknowledged. A chat state with an unreadable source or not exactly one child, and a presence
// with attribute errors, are logged and dropped; an unknown typing state is passed on.
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"

namespace tandri {

void Client::handleChatState(const Context&, const NodeRef& node) {
  pv::Result<MessageSource> source = parseMessageSource(*node, true);
  if (!source) {
    Log->Warnf("Failed to parse chat state update: %v", source.error());
    return;
  }
  const auto* kids = std::get_if<NodeList>(&node->Content);
  if (!kids || kids->size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element (%d)", kids ? kids->size() : 0);
    return;
  }
  const Node& child = kids->front();
  if (child.Tag != "composing" && child.Tag != "paused") Log->Warnf("Unrecognized chat presence state %s", child.Tag);
  auto evt = std::make_shared<events::ChatPresence>();
  static_cast<MessageSource&>(*evt) = std::move(*source);
  evt->State = tandri::ChatPresence(child.Tag);
  evt->Media = ChatPresenceMedia(child.AttrGetter().OptionalString("media"));
  (void)dispatchEvent(evt);
}

void Client::handlePresence(const Context&, const NodeRef& node) {
  auto ag = node->AttrGetter();
  auto evt = std::make_shared<events::Presence>();
  evt->From = ag.jid("from");
  std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt->Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '%s' in presence event from %s", type, evt->From.toString());
  }
  std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") evt->LastSeen = ag.UnixTime("last");
  if (!ag.ok()) {
    Log->Warnf("Error parsing presence event: %v", ag.error());
    return;
  }
  (void)dispatchEvent(evt);
}

}  // namespace tandri
