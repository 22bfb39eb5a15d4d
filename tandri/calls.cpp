// "call" stanzas: the client takes no part in calls; it reports what the server says about one
// as an event and acknowledges the stanza (always, also when the stanza is malformed or a
// handler fails). Platform and version come from the stanza, every other field from its one
// child; attribute errors leave fields empty and never stop the event.
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"

namespace tandri {

namespace {

template <class E>
std::shared_ptr<E> withMeta(const BasicCallMeta& meta, const Node& child) {
  auto e = std::make_shared<E>();
  static_cast<BasicCallMeta&>(*e) = meta;
  e->Data = child;
  return e;
}

template <class E>
std::shared_ptr<E> withRemote(const BasicCallMeta& meta, const Node& stanza, const Node& child) {
  auto e = withMeta<E>(meta, child);
  auto ag = stanza.AttrGetter();
  e->RemotePlatform = ag.string("platform");
  e->RemoteVersion = ag.string("version");
  return e;
}

events::EventPtr unknownCall(const Node& stanza) {
  auto e = std::make_shared<events::UnknownCallEvent>();
  e->Node = stanza;
  return e;
}

}  // namespace

// The event of one "call" stanza.
static events::EventPtr callEvent(const Node& stanza) {
  const auto* kids = std::get_if<NodeList>(&stanza.Content);
  if (!kids || kids->size() != 1) return unknownCall(stanza);
  const Node& child = kids->front();
  auto ag = stanza.AttrGetter();
  auto cag = child.AttrGetter();
  BasicCallMeta meta;
  meta.From = ag.jid("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.jid("call-creator");
  meta.CallID = cag.string("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  meta.CallCreatorAlt = cag.OptionalJIDOrEmpty(meta.CallCreator.Server == HiddenUserServer ? "caller_pn" : "caller_lid");

  const std::string& tag = child.Tag;
  if (tag == "offer") return withRemote<events::CallOffer>(meta, stanza, child);
  if (tag == "accept") return withRemote<events::CallAccept>(meta, stanza, child);
  if (tag == "preaccept") return withRemote<events::CallPreAccept>(meta, stanza, child);
  if (tag == "transport") return withRemote<events::CallTransport>(meta, stanza, child);
  if (tag == "relaylatency") return withMeta<events::CallRelayLatency>(meta, child);
  if (tag == "reject") return withMeta<events::CallReject>(meta, child);
  if (tag == "offer_notice") {
    auto e = withMeta<events::CallOfferNotice>(meta, child);
    e->Media = cag.string("media");
    e->Type = cag.string("type");
    return e;
  }
  if (tag == "terminate") {
    auto e = withMeta<events::CallTerminate>(meta, child);
    e->Reason = cag.string("reason");
    return e;
  }
  return unknownCall(stanza);
}

void Client::handleCallEvent(const Context& ctx, const NodeRef& node) {
  auto done = maybeDeferredAck(ctx, node);
  (void)dispatchEvent(callEvent(*node));
  done(false);
}

}  // namespace tandri
