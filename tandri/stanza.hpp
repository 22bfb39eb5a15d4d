// The outgoing "message" stanza: the encoded message and its device-sent copy, the element tree
// of one-to-one, group and peer stanzas, and the classifiers behind its attributes.
//
// One-to-one and group stanza, children in this order:
//   <message id type to [peer_recipient_pn] [addressing_mode] [edit] [phash]>
//     <participants> <to jid=device><enc v=2 type=pkmsg|msg [mediatype] [decrypt-fail=hide]/>... </participants>
//     [<device-identity>ADVSignedDeviceIdentity</device-identity>]   only with a pkmsg part
//     [<meta polltype=vote|creation/>]   type "poll";  [<meta event_type=edit|creation/>]   type "event"
//     [<bot>...</bot>] [<meta thread/LID attrs/>] [additional nodes] [<biz><buttons/>|<list v=2 type/></biz>]
//     then, added by the route: one-to-one reporting token, tctoken|cstoken; group skmsg, reporting token.
// Peer stanza (to the own phone): <message id type=text category=peer to [push_priority]
//   [privacy_sensitive]><meta appdata=default/><enc/>[<device-identity/>]</message>.
//
// The type, media type and button child look at the message after unwrapping; the edit
// attribute and the poll/event meta at its top level.
#pragma once

#include "tandri/client.hpp"

namespace tandri {

std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
AttrMap getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
EditAttribute getEditAttribute(const WAWebProtobufsE2E::Message& msg);

struct MarshaledMessage {
  pv::Bytes plaintext;
  std::optional<pv::Bytes> dsmPlaintext;  // not for groups and newsletters
};
// `msg` may be null only for a newsletter recipient (a revoke): no bytes then.
pv::Result<MarshaledMessage> marshalMessage(const JID& to, const WAWebProtobufsE2E::Message* msg);

Node makeDeviceIdentityNode(Client& cli);

NodeList getMessageContent(Client& cli, Node baseNode, const WAWebProtobufsE2E::Message& msg, const AttrMap& msgAttrs,
                           bool includeIdentity, const nodeExtraParams& extra);

struct PreparedNode {
  Node node;
  std::vector<JID> allDevices;  // the sending device included
};
pv::Result<PreparedNode> prepareMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                            const WAWebProtobufsE2E::Message& msg, const std::vector<JID>& participants,
                                            const pv::Bytes& plaintext, const std::optional<pv::Bytes>& dsmPlaintext,
                                            MessageDebugTimings& timings, const nodeExtraParams& extra);

pv::Result<Node> preparePeerMessageNode(Client& cli, const Context& ctx, const JID& to, const std::string& id,
                                        const WAWebProtobufsE2E::Message& msg, MessageDebugTimings& timings);

}  // namespace tandri
