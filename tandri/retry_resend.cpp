// The sending road's half of answering a retry receipt: the message that the receiving road
// found and prepared (RetryResend) is encrypted once more for the requesting device and sent.
//
// An end-to-end message:
// <message to=receipt's from type id t [device_fanout=false] [participant] [recipient] [edit]>
//   <enc v=2 type=pkmsg|msg [mediatype] count=N/> [device-identity] [poll/event/biz elements]
// </message>
// An application (Messenger-mode) message, in its transport envelope (sendfb.hpp) with the
// application as sub-protocol version 2, and its franking tag (HMAC-SHA256 of exactly the
// encoded application under metadata.frankingKey):
// <message (the same attributes)>
//   <enc v=3 type=pkmsg|msg [mediatype] count=N/>
//   <franking><franking_tag>32 bytes</franking_tag></franking>
// </message>
#include "tandri/encrypt.hpp"
#include "tandri/proto/envelope.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/send.hpp"
#include "tandri/sendfb.hpp"
#include "tandri/stanza.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {

AttrMap resentStanzaAttrs(const RetryResend& r, const std::string& type) {
  const Node& rn = *r.receiptNode;
  AttrMap attrs{{"type", type},
                {"id", r.messageID},
                {"t", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(r.timestamp.time_since_epoch()).count())}};
  if (const AttrValue* from = rn.Attrs ? rn.Attrs->find("from") : nullptr) attrs.set("to", *from);
  if (r.receipt && !r.receipt->IsGroup) attrs.set("device_fanout", false);
  for (const char* k : {"participant", "recipient", "edit"})
    if (const AttrValue* v = rn.Attrs ? rn.Attrs->find(k) : nullptr) attrs.set(k, *v);
  return attrs;
}

pv::Status resendApplication(Client& cli, const Context& ctx, const RetryResend& r) {
  auto franked = proto::encodeFranked(*r.message.fb);
  if (!franked) return pv::fail(pv::errorf("failed to marshal consumer message: %w", franked.error()));
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload(std::string(pv::text(franked->encoded)));
  payload.mutable_applicationpayload()->set_version(proto::FBMessageApplicationVersion);
  payload.set_futureproof(WACommon::PLACEHOLDER);
  const std::string chat = r.receipt ? r.receipt->Chat.toString() : std::string();
  std::optional<WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage> skdm;
  if (r.senderKeyDistribution) {
    skdm.emplace();
    skdm->set_groupid(chat);
    skdm->set_axolotlsenderkeydistributionmessage(std::string(pv::text(*r.senderKeyDistribution)));
  }
  std::optional<WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage> dsm;
  if (r.deviceSent) {
    dsm.emplace();
    dsm->set_destinationjid(chat);
  }
  AttrMap encAttrs;
  if (!r.fbMediaType.empty()) encAttrs.set("mediatype", r.fbMediaType);
  auto enc = encryptMessageForDeviceV3(cli, ctx, payload, skdm ? &*skdm : nullptr, dsm ? &*dsm : nullptr, r.target,
                                       r.bundle.get(), encAttrs);
  if (!enc) return pv::fail(pv::errorf("failed to encrypt message for retry: %w", enc.error()));
  enc->Attrs->set("count", r.retryCount);
  NodeList children;
  children.push_back(std::move(*enc));
  children.push_back(Node{"franking", std::nullopt, NodeList{Node{"franking_tag", std::nullopt, Blob(std::move(franked->frankingTag))}}});
  return cli.sendNode(ctx, Node{"message", resentStanzaAttrs(r, r.fbType), std::move(children)});
}

}  // namespace

pv::Status resendForRetry(Client& cli, const Context& ctx, const RetryResend& r) {
  if (!r.receiptNode) return pv::fail("no retry receipt to answer");
  if (!r.message.wa && r.message.fb) return resendApplication(cli, ctx, r);
  if (!r.message.wa) return pv::fail("no message to resend");
  const WAWebProtobufsE2E::Message& msg = *r.message.wa;
  pv::Bytes plain;
  if (r.target.ToNonAD() == MuseJID) {
    if (!cli.sendState.encryptWASAMessage) return pv::fail("failed to prepare message for retry: no WASA encryption");
    auto wasa = cli.sendState.encryptWASAMessage(ctx, MuseJID, r.messageID, msg);
    if (!wasa) return pv::fail(pv::errorf("failed to prepare message for retry: %w", wasa.error()));
    plain = std::move(*wasa);
  } else {
    auto encoded = proto::encode(msg);
    if (!encoded) return pv::fail(pv::errorf("failed to prepare message for retry: %w", encoded.error()));
    plain = std::move(*encoded);
  }
  std::string type = getTypeFromMessage(msg), media = getMediaTypeFromMessage(msg);
  AttrMap encAttrs;
  if (!media.empty()) encAttrs.set("mediatype", media);
  auto enc = encryptMessageForDevice(cli, ctx, plain, r.target, r.bundle.get(), &encAttrs, nullptr);
  if (!enc) return pv::fail(pv::errorf("failed to encrypt message for retry: %w", enc.error()));
  enc->node.Attrs->set("count", r.retryCount);
  AttrMap attrs = resentStanzaAttrs(r, type);
  NodeList children = getMessageContent(cli, std::move(enc->node), msg, attrs, enc->includeIdentity, {});
  if (auto st = cli.sendNode(ctx, Node{"message", std::move(attrs), std::move(children)}); !st)
    return pv::fail(st.error());
  return {};
}

}  // namespace tandri
