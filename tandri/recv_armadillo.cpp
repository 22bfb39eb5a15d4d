// Content version 3: the Messenger and Instagram interoperability envelope, peeled layer by layer
// with its version checks into an FBMessage event.
//
//   MessageTransport.payload.applicationPayload (SubProtocol)
//     version 2 → MessageApplication; its sub-protocol payload:
//                 consumer / armadillo / multi-device → decoded at version 1
//                 payment / business / voip           → the raw SubProtocol, undecoded
//     version 3 → Instagram TransportPayload: add, delete or supplement (or none)
//   MessageTransport.protocol.ancillary.skdm → the group sender key, in a group chat
// Any decoding failure, unsupported kind or version mismatch makes the part undecodable
// (protobufFailed: ack 491 when it is the last part that reached decoding).
#include "common/format.hpp"
#include "tandri/proto/envelope.hpp"
#include "tandri/proto/subprotocol.hpp"
#include "tandri/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waMultiDevice/WAMultiDevice.pb.h"
#include "tandri/recv_internal.hpp"
#include "tandri/proto/runtime.hpp"

namespace tandri {

namespace {

using WAMsgApplication::MessageApplication;

// The caller's oneof case fixes T, and the 1 is the only envelope version accepted for these
// nested payloads. An unmarshalling failure returns before out.Message is assigned, so a
// half-decoded message never reaches the event.
template <class T>
pv::Status decodeSub(events::FBMessage& out, const WACommon::SubProtocol& sub) {
  auto rec = proto::Unmarshal<T>(&sub, 1);
  if (!rec) return pv::fail(rec.error());
  out.Message = std::make_shared<const T>(std::move(*rec));
  return {};
}

pv::Status decodeIGArmadillo(events::FBMessage& out, const WAMsgTransport::MessageTransport& transport) {
  auto ig = proto::DecodeIG(&transport.payload());
  if (!ig) return pv::fail(pv::errorf("failed to unmarshal IG transport: %w", ig.error()));
  // Held by shared_ptr because the event refers to it twice: as a whole through IGTransport and in
  // part through Message.
  auto tp = std::make_shared<const InstamadilloTransportPayload::TransportPayload>(std::move(*ig));
  out.IGTransport = tp;
  if (tp->has_add()) {
    // The aliasing constructor points at the submessage but shares ownership of the whole
    // transport. Nothing is copied, and the parent stays alive as long as a handler keeps Message,
    // even after it drops the event.
    out.Message = std::shared_ptr<const google::protobuf::Message>(tp, &tp->add());
  } else if (tp->has_delete_()) {
    out.Message = std::shared_ptr<const google::protobuf::Message>(tp, &tp->delete_());
  } else if (tp->has_supplement()) {
    out.Message = std::shared_ptr<const google::protobuf::Message>(tp, &tp->supplement());
  }
  // With none of the three set this still succeeds and Message stays empty. FBApplication is not
  // set on this path either, so handleDecryptedArmadillo dispatches nothing for it.
  return {};
}

}  // namespace

pv::Status DecodeFBApplication(events::FBMessage& out, std::shared_ptr<const MessageApplication> app) {
  // Set before the payload is looked at: an application without a payload returns success with
  // Message empty, and FBApplication alone then makes handleDecryptedArmadillo dispatch the event.
  out.FBApplication = app;
  if (!app->has_payload()) return {};
  const auto& payload = app->payload();
  switch (payload.content_case()) {
    case MessageApplication::Payload::kCoreContent:
      return pv::fail("unsupported core content payload");
    case MessageApplication::Payload::kApplicationData:
      return pv::fail("unsupported application data payload");
    case MessageApplication::Payload::kSignal:
      return pv::fail("unsupported signal payload");
    case MessageApplication::Payload::kSubProtocol:
      break;
    // Also taken when the payload message is present but its oneof is not set.
    default:
      return pv::fail("unsupported application payload content type: <nil>");
  }
  const auto& sub = payload.subprotocol();
  // Copies the envelope into the event as it stands. Neither its version nor its bytes are checked
  // here, so a handler that receives a bare SubProtocol has to decode it itself.
  auto raw = [&](const WACommon::SubProtocol& s) {
    out.Message = std::make_shared<const WACommon::SubProtocol>(s);
    return pv::Status{};
  };
  using SP = MessageApplication::SubProtocolPayload;
  switch (sub.subProtocol_case()) {
    case SP::kConsumerMessage:
      return decodeSub<WAConsumerApplication::ConsumerApplication>(out, sub.consumermessage());
    case SP::kArmadillo:
      return decodeSub<WAArmadilloApplication::Armadillo>(out, sub.armadillo());
    case SP::kMultiDevice:
      return decodeSub<WAMultiDevice::MultiDevice>(out, sub.multidevice());
    case SP::kPaymentMessage:
      return raw(sub.paymentmessage());
    case SP::kBusinessMessage:
      return raw(sub.businessmessage());
    case SP::kVoip:
      return raw(sub.voip());
    default:
      return pv::fail("unsupported subprotocol type: <nil>");
  }
}

// Builds the event from the plaintext alone; Info and RetryCount are left for
// handleDecryptedArmadillo to fill before dispatch. On failure the partly filled event is dropped
// and only the error comes back.
pv::Result<std::shared_ptr<events::FBMessage>> decodeArmadillo(pv::ByteView plaintext) {
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (auto st = proto::decode(plaintext, *transport); !st) {
    return pv::fail(pv::errorf("failed to unmarshal transport: %w", st.error()));
  }
  auto out = std::make_shared<events::FBMessage>();
  out->Transport = transport;
  // Success, not an error: the transport can still carry a sender key in its protocol part, which
  // the caller reads from Transport.
  if (!transport->has_payload()) return out;
  // Generated protobuf getters return a default instance for an absent submessage, so a payload
  // without applicationPayload is not caught here; its default version goes through the same
  // comparison below.
  int32_t version = transport->payload().applicationpayload().version();
  if (version == proto::FBMessageApplicationVersion) {
    auto app = proto::DecodeFB(&transport->payload());
    if (!app) return pv::fail(pv::errorf("failed to unmarshal application: %w", app.error()));
    if (auto st = DecodeFBApplication(*out, std::make_shared<const MessageApplication>(std::move(*app))); !st) return pv::fail(st.error());
  } else if (version == proto::IGMessageApplicationVersion) {
    if (auto st = decodeIGArmadillo(*out, *transport); !st) return pv::fail(st.error());
  } else {
    return pv::fail(pv::errorf("%w %d in MessageTransport", proto::ErrUnsupportedVersion, version));
  }
  return out;
}

// The first flag says that an event handler failed, the second that the part could not be decoded.
// decryptMessageParts ties them to its own failed and protobufFailed, so their order matters. A
// decoding failure gives {false, true}: the walk over the parts goes on, and only the final answer
// changes.
std::pair<bool, bool> handleDecryptedArmadillo(Client& cli, const Context& ctx, const MessageInfo& info, pv::ByteView plaintext,
                                               int64_t retryCount) {
  auto dec = decodeArmadillo(plaintext);
  if (!dec) {
    cli.Log->Warnf("Failed to decode armadillo message from %s: %v", info.SourceString(), dec.error());
    return {false, true};
  }
  auto& evt = **dec;
  evt.Info = info;
  evt.RetryCount = retryCount;
  // Safe to chain without presence checks, since absent submessages read as default instances and
  // has_skdm() is then false.
  const auto& anc = evt.Transport->protocol().ancillary();
  if (anc.has_skdm()) {
    // The key is processed before the event is dispatched, and also when no event follows, as with
    // a transport that carries nothing but the key. Outside a group there is no group chat to file
    // it under, so it is only logged.
    if (info.IsGroup) {
      handleSenderKeyDistributionMessage(cli, ctx, info.Chat, groupSenderKeyAddress(ctx, info.Sender),
                                         pv::view(anc.skdm().axolotlsenderkeydistributionmessage()));
    } else {
      cli.Log->Warnf("Got sender key distribution message in non-group chat %s from %s (skdm group ID %s)", info.Chat.toString(),
                     info.Sender.toString(), anc.skdm().groupid());
    }
  }
  // dispatchEvent gives true when a handler failed, which is the meaning of the first flag.
  if (evt.Message || evt.FBApplication) return {cli.dispatchEvent(*dec), false};
  return {false, false};
}

}  // namespace tandri
