/*
 * Moves media transport records into and out of the sub-protocol fields of consumer media records
 * and raven messages. Reading goes through one helper that prepares the field for Unmarshal;
 * writing hands the field itself to marshalSubProtocol. The reader and writer of a field name the
 * same version constant and have to change together.
 */
#include "tandri/proto/media_transport.hpp"

#include "tandri/proto/envelope.hpp"
#include "tandri/proto/subprotocol.hpp"

namespace tandri::proto {

namespace MT = WAMediaTransport;

namespace {

// The getter of an unset field returns a default record, so `sub` is a valid reference either way
// and only `present` tells the cases apart. Unset becomes a null pointer, read as version 0, which
// does not match the version 1 wanted here.
template <class T>
pv::Result<T> open(bool present, const WACommon::SubProtocol& sub, int32_t version) {
  return Unmarshal<T>(present ? &sub : nullptr, version);
}

}  // namespace

pv::Result<MT::ImageTransport> Decode(const ConsumerApplication::ImageMessage& m) {
  return open<MT::ImageTransport>(m.has_image(), m.image(), ImageTransportVersion);
}
pv::Result<MT::VideoTransport> Decode(const ConsumerApplication::VideoMessage& m) {
  return open<MT::VideoTransport>(m.has_video(), m.video(), VideoTransportVersion);
}
pv::Result<MT::AudioTransport> Decode(const ConsumerApplication::AudioMessage& m) {
  return open<MT::AudioTransport>(m.has_audio(), m.audio(), AudioTransportVersion);
}
pv::Result<MT::DocumentTransport> Decode(const ConsumerApplication::DocumentMessage& m) {
  return open<MT::DocumentTransport>(m.has_document(), m.document(), DocumentTransportVersion);
}
pv::Result<MT::StickerTransport> Decode(const ConsumerApplication::StickerMessage& m) {
  return open<MT::StickerTransport>(m.has_sticker(), m.sticker(), StickerTransportVersion);
}
pv::Result<MT::ContactTransport> Decode(const ConsumerApplication::ContactMessage& m) {
  return open<MT::ContactTransport>(m.has_contact(), m.contact(), ContactTransportVersion);
}

// mutable_image() creates the field before marshalSubProtocol runs, so has_image() is true
// afterwards even when the call fails. The other setters work the same way on their own fields.
pv::Status Set(ConsumerApplication::ImageMessage& m, const MT::ImageTransport& t) {
  return marshalSubProtocol(t, ImageTransportVersion, *m.mutable_image());
}
pv::Status Set(ConsumerApplication::VideoMessage& m, const MT::VideoTransport& t) {
  return marshalSubProtocol(t, VideoTransportVersion, *m.mutable_video());
}
pv::Status Set(ConsumerApplication::AudioMessage& m, const MT::AudioTransport& t) {
  return marshalSubProtocol(t, AudioTransportVersion, *m.mutable_audio());
}
pv::Status Set(ConsumerApplication::DocumentMessage& m, const MT::DocumentTransport& t) {
  return marshalSubProtocol(t, DocumentTransportVersion, *m.mutable_document());
}
pv::Status Set(ConsumerApplication::StickerMessage& m, const MT::StickerTransport& t) {
  return marshalSubProtocol(t, StickerTransportVersion, *m.mutable_sticker());
}
pv::Status Set(ConsumerApplication::ContactMessage& m, const MT::ContactTransport& t) {
  return marshalSubProtocol(t, ContactTransportVersion, *m.mutable_contact());
}

// Both raven members sit in one record type, so the method name picks the field where an overload
// on the record could not. Their version constants are separate from those of consumer media.
pv::Result<MT::ImageTransport> DecodeImageMessage(const RavenMessage& m) {
  return open<MT::ImageTransport>(m.has_imagemessage(), m.imagemessage(), RavenImageTransportVersion);
}
pv::Result<MT::VideoTransport> DecodeVideoMessage(const RavenMessage& m) {
  return open<MT::VideoTransport>(m.has_videomessage(), m.videomessage(), RavenVideoTransportVersion);
}
pv::Status SetImageMessage(RavenMessage& m, const MT::ImageTransport& t) {
  return marshalSubProtocol(t, RavenImageTransportVersion, *m.mutable_imagemessage());
}
pv::Status SetVideoMessage(RavenMessage& m, const MT::VideoTransport& t) {
  return marshalSubProtocol(t, RavenVideoTransportVersion, *m.mutable_videomessage());
}

}  // namespace tandri::proto
