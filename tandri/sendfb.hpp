// Messenger-mode encryption for one device: the transport envelope (MessageTransport, content
// version 3) around an application payload, encrypted with the pairwise session into
// <enc v="3" type="pkmsg"|"msg" [extra attrs]>. The envelope carries fresh random padding (1 to
// 15 bytes of their count) in protocol.integral.padding, the caller's device-sent record in
// integral.DSM and its sender-key distribution record in ancillary.skdm; nothing else of the
// ancillary part. The stanza attributes of such a message come from proto::attrsOf.
#pragma once

#include "tandri/client.hpp"

namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace tandri {

inline constexpr int FBMessageVersion = 3;

pv::Result<Node> encryptMessageForDeviceV3(
    Client& cli, const Context& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm, const JID& to,
    const PreKeyBundle* bundle, const AttrMap& encAttrs);

}  // namespace tandri
