// Opening and filling the media sub-protocols of Messenger-side content.
//
// The six media records of a consumer application, and the image and video members of an
// Armadillo raven message, hold their media as a WACommon.SubProtocol whose payload is a media
// transport record at version 1. Decode opens it with the version check of Unmarshal; Set stores a
// transport at that version. Nothing on the receive path calls them: received media stay unopened.
#pragma once

#include "common/error.hpp"
#include "tandri/proto/waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "tandri/proto/waConsumerApplication/WAConsumerApplication.pb.h"
#include "tandri/proto/waMediaTransport/WAMediaTransport.pb.h"

namespace tandri::proto {

using ConsumerApplication = WAConsumerApplication::ConsumerApplication;
using RavenMessage = WAArmadilloApplication::Armadillo::Content::RavenMessage;

pv::Result<WAMediaTransport::ImageTransport> Decode(const ConsumerApplication::ImageMessage& m);
pv::Result<WAMediaTransport::VideoTransport> Decode(const ConsumerApplication::VideoMessage& m);
pv::Result<WAMediaTransport::AudioTransport> Decode(const ConsumerApplication::AudioMessage& m);
pv::Result<WAMediaTransport::DocumentTransport> Decode(const ConsumerApplication::DocumentMessage& m);
pv::Result<WAMediaTransport::StickerTransport> Decode(const ConsumerApplication::StickerMessage& m);
pv::Result<WAMediaTransport::ContactTransport> Decode(const ConsumerApplication::ContactMessage& m);

pv::Status Set(ConsumerApplication::ImageMessage& m, const WAMediaTransport::ImageTransport& t);
pv::Status Set(ConsumerApplication::VideoMessage& m, const WAMediaTransport::VideoTransport& t);
pv::Status Set(ConsumerApplication::AudioMessage& m, const WAMediaTransport::AudioTransport& t);
pv::Status Set(ConsumerApplication::DocumentMessage& m, const WAMediaTransport::DocumentTransport& t);
pv::Status Set(ConsumerApplication::StickerMessage& m, const WAMediaTransport::StickerTransport& t);
pv::Status Set(ConsumerApplication::ContactMessage& m, const WAMediaTransport::ContactTransport& t);

// The image or video member of a raven message; an unset member opens as version 0 and fails.
pv::Result<WAMediaTransport::ImageTransport> DecodeImageMessage(const RavenMessage& m);
pv::Result<WAMediaTransport::VideoTransport> DecodeVideoMessage(const RavenMessage& m);
pv::Status SetImageMessage(RavenMessage& m, const WAMediaTransport::ImageTransport& t);
pv::Status SetVideoMessage(RavenMessage& m, const WAMediaTransport::VideoTransport& t);

}  // namespace tandri::proto
