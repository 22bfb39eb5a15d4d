// The sending road's half of answering a retry receipt: the message that the receiving road
// found and prepared (RetryResend) is encrypted once more for the requesting device and sent.
//
// <message to=receipt's from type id t [device_fanout=false] [participant] [recipient] [edit]>
//   <enc v=2 type=pkmsg|msg [mediatype] count=N/> [device-identity] [poll/event/biz elements]
// </message>
#include "tandri/encrypt.hpp"
#include "tandri/recv_internal.hpp"
#include "tandri/send.hpp"
#include "tandri/stanza.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/runtime.hpp"

namespace tandri {

pv::Status resendForRetry(Client& cli, const Context& ctx, const RetryResend& r) {
  if (!r.message.wa) return pv::fail("no end-to-end message to resend");
  if (!r.receiptNode) return pv::fail("no retry receipt to answer");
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
  const Node& rn = *r.receiptNode;
  AttrMap attrs{{"type", type},
                {"id", r.messageID},
                {"t", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(r.timestamp.time_since_epoch()).count())}};
  if (const AttrValue* from = rn.Attrs ? rn.Attrs->find("from") : nullptr) attrs.set("to", *from);
  if (r.receipt && !r.receipt->IsGroup) attrs.set("device_fanout", false);
  for (const char* k : {"participant", "recipient", "edit"})
    if (const AttrValue* v = rn.Attrs ? rn.Attrs->find(k) : nullptr) attrs.set(k, *v);
  NodeList children = getMessageContent(cli, std::move(enc->node), msg, attrs, enc->includeIdentity, {});
  if (auto st = cli.sendNode(ctx, Node{"message", std::move(attrs), std::move(children)}); !st)
    return pv::fail(st.error());
  return {};
}

}  // namespace tandri
