/*
 * Opens the sub-protocol inside a transport envelope's payload and, for sending, produces the
 * encoded application with its tag and the envelope of a resend. The `encoded` bytes from
 * encodeFranked are what buildResendEnvelope takes as `application` and stores unchanged. Decoding
 * and encoding report failure through their results; building the envelope has no failure path.
 */
#include "tandri/proto/envelope.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/proto/subprotocol.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tandri::proto {

pv::Result<WAMsgApplication::MessageApplication> DecodeFB(const WAMsgTransport::MessageTransport::Payload* payload) {
  const WACommon::SubProtocol* sub =
      payload != nullptr && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
  return Unmarshal<WAMsgApplication::MessageApplication>(sub, FBMessageApplicationVersion);
}

pv::Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport::Payload* payload) {
  const WACommon::SubProtocol* sub =
      payload != nullptr && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
  return Unmarshal<InstamadilloTransportPayload::TransportPayload>(sub, IGMessageApplicationVersion);
}

pv::Result<FrankedApplication> encodeFranked(const WAMsgApplication::MessageApplication& app) {
  FrankedApplication out;
  auto bytes = encode(app);
  if (!bytes) return pv::fail(bytes.error());
  out.encoded = std::move(*bytes);
  // metadata().frankingkey() is empty when the metadata or the key is absent.
  const std::string& key = app.metadata().frankingkey();
  // Room for the largest digest, cut below to the length that HMAC reports, 32 for SHA-256.
  out.frankingTag.resize(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  // An empty key goes in as a non-null pointer with length 0, so the byte behind it is not read as
  // key material.
  const void* keyData = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // The tag covers the stored bytes, not a second encoding of `app`, so `encoded` has to be sent
  // exactly as it is.
  if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), out.encoded.data(), out.encoded.size(),
           out.frankingTag.data(), &len) == nullptr) {
    return pv::fail("franking tag: HMAC-SHA256 failed");
  }
  out.frankingTag.resize(len);
  return out;
}

WAMsgTransport::MessageTransport buildResendEnvelope(const ResendEnvelope& in) {
  WAMsgTransport::MessageTransport env;
  auto* payload = env.mutable_payload();
  payload->mutable_applicationpayload()->set_payload(std::string(pv::text(in.application)));
  payload->mutable_applicationpayload()->set_version(FBMessageApplicationVersion);
  payload->set_futureproof(WACommon::PLACEHOLDER);

  auto* integral = env.mutable_protocol()->mutable_integral();
  // 0x37 gives 7, so seven bytes of 0x07; 0x20 gives 0 and becomes 15, which keeps the padding
  // from being empty.
  int count = in.paddingRandom & 0x0f;
  if (count == 0) count = 15;
  integral->set_padding(std::string(static_cast<size_t>(count), static_cast<char>(count)));
  if (!in.groupChat && in.fromOwnDevice) integral->mutable_dsm()->set_destinationjid(in.chat);

  // The mutable_ancillary() call itself makes the part present, even when nothing is filled in
  // below.
  auto* ancillary = env.mutable_protocol()->mutable_ancillary();
  if (in.groupChat && in.senderKeyDistribution) {
    ancillary->mutable_skdm()->set_groupid(in.chat);
    ancillary->mutable_skdm()->set_axolotlsenderkeydistributionmessage(std::string(pv::text(*in.senderKeyDistribution)));
  }
  return env;
}

}  // namespace tandri::proto
