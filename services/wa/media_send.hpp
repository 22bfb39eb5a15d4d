// Sending media for the parent ("POST /v1/send-media"): the body is encrypted as it arrives into
// the client's spool file (ciphertext only, see tandri/media.hpp) and uploaded, the message record
// of its form is built, handed to the send seam, and the sent message is stored in pv_media so the
// parent can fetch its own media later. The body is never held in memory whole.
//
// The form (and with it the media key's type) depends on the body's size for an image or video
// (sendAs). A declared length decides it before the first byte. Without one (a chunked body) the
// first MaxMediaAsMedia + 1 bytes are encrypted twice, under the media's keys and under the
// document keys, each into a spool file of its own; the size at the end picks one of them, and
// a body that passes MaxMediaAsMedia continues as a document alone.
//
// The final send goes through `SendFn` (the protocol client's SendMessage with the parent's id as
// the message id), so that this part does not depend on how sending is wired.
#pragma once

#include "services/wa/api.hpp"
#include "tandri/media.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/types/jid.hpp"

#include <functional>
#include <memory>

namespace WAWebProtobufsE2E {
class Message;
}
namespace tandri {
class Client;
}

namespace pv::wa {

// Sends `message` to `to` under message id `id`; the server's time of the send.
using SendFn = std::function<pv::Result<TimePoint>(const Context&, const tandri::JID& to,
                                                   const WAWebProtobufsE2E::Message& message, const std::string& id)>;

// "image", "video", "audio"/"voice", "document" → the upload's media type.
tandri::MediaType mediaTypeFor(std::string_view form);
// The content record of a sent media message (no thumbnail, waveform or sidecar).
void mediaMessage(const MediaSend& m, std::string_view form, const tandri::UploadResponse& up, TimePoint now,
                  WAWebProtobufsE2E::Message& out);

// A media body held in memory, for tests and callers that have the bytes already.
class BytesMediaBody final : public MediaBody {
 public:
  explicit BytesMediaBody(std::string data, bool declared = true) : data_(std::move(data)), declared_(declared) {}
  std::optional<uint64_t> length() const override {
    return declared_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
  }
  pv::Status read(const Sink& sink) override;

 private:
  std::string data_;
  bool declared_;
};

// Upload, build, send, store. `to` is the parsed chat.
pv::Result<TimePoint> sendMedia(const Context& ctx, tandri::Client& cli, tandri::sqldb::DB& db, const SendFn& send,
                                const tandri::JID& to, const std::string& id, const MediaSend& m, tandri::Clock& clock);

}  // namespace pv::wa
