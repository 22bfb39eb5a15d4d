/*
 * Builds the version 3 transport envelope in memory, serializes it, and passes the bytes to
 * encryptForDevice, which yields the node for one device. The payload and optional records are
 * copied into the envelope, so the caller's objects stay unchanged.
 */
#include "tandri/sendfb.hpp"

#include "common/format.hpp"
#include "tandri/encrypt.hpp"
#include "tandri/recv_internal.hpp"

#include "waMsgTransport/WAMsgTransport.pb.h"
#include "tandri/proto/runtime.hpp"

namespace tandri {

pv::Result<Node> encryptMessageForDeviceV3(
    Client& cli, const Context& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm, const JID& to,
    const PreKeyBundle* bundle, const AttrMap& encAttrs) {
  WAMsgTransport::MessageTransport t;
  *t.mutable_payload() = payload;
  auto* integral = t.mutable_protocol()->mutable_integral();
  // Padding an empty message leaves only the padding bytes. They travel inside the envelope as a
  // field, not appended to the encoded bytes.
  pv::Bytes padding = padMessage({});
  integral->set_padding(std::string(padding.begin(), padding.end()));
  if (dsm) *integral->mutable_dsm() = *dsm;
  if (skdm) *t.mutable_protocol()->mutable_ancillary()->mutable_skdm() = *skdm;
  auto encoded = proto::encode(t);
  if (!encoded) return pv::fail(pv::errorf("failed to marshal message transport: %w", encoded.error()));
  auto enc = encryptForDevice(cli, ctx, std::move(*encoded), false, "3", to, bundle, &encAttrs, nullptr);
  if (!enc) return pv::fail(enc.error());
  return std::move(enc->node);
}

}  // namespace tandri
