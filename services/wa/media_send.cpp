/*
 * Turns an outgoing media body into a sent message and a stored row. sendMedia drives it:
 * encryptBody reads the body once and settles its form, FinishUpload yields the location and keys,
 * and mediaMessage writes them into that form's record for the send function. An error up to and
 * including the send ends the call, so a row is written only for a message that went out.
 */
#include "services/wa/media_send.hpp"

#include "services/wa/media_store.hpp"
#include "common/format.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {

namespace e2e = WAWebProtobufsE2E;

tandri::MediaType mediaTypeFor(std::string_view form) {
  if (form == "image") return tandri::MediaImage;
  if (form == "video") return tandri::MediaVideo;
  if (form == "audio" || form == "voice") return tandri::MediaAudio;
  // Also the answer for an unknown form, in step with the last branch of mediaMessage.
  return tandri::MediaDocument;
}

namespace {

template <class R>
void uploadFields(R* r, const tandri::UploadResponse& up, TimePoint now) {
  r->set_url(up.URL);
  r->set_directpath(up.DirectPath);
  r->set_mediakey(std::string(pv::text(up.MediaKey)));
  r->set_fileencsha256(std::string(pv::text(up.FileEncSHA256)));
  r->set_filesha256(std::string(pv::text(up.FileSHA256)));
  r->set_filelength(up.FileLength);
  r->set_mediakeytimestamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace

void mediaMessage(const MediaSend& m, std::string_view form, const tandri::UploadResponse& up, TimePoint now,
                  e2e::Message& out) {
  if (form == "image") {
    auto* r = out.mutable_imagemessage();
    uploadFields(r, up, now);
    r->set_mimetype(m.mime);
    if (!m.caption.empty()) r->set_caption(m.caption);
    // Zero stands for an unknown size or duration and leaves the field unset.
    if (m.width) r->set_width(m.width);
    if (m.height) r->set_height(m.height);
  } else if (form == "video") {
    auto* r = out.mutable_videomessage();
    uploadFields(r, up, now);
    r->set_mimetype(m.mime);
    if (!m.caption.empty()) r->set_caption(m.caption);
    if (m.width) r->set_width(m.width);
    if (m.height) r->set_height(m.height);
    if (m.seconds) r->set_seconds(m.seconds);
  } else if (form == "audio" || form == "voice") {
    auto* r = out.mutable_audiomessage();
    uploadFields(r, up, now);
    bool voice = form == "voice";
    // A voice note in "audio/ogg" gets the codec spelled out whatever parameters it came with; a
    // voice note of another type, and plain audio, keep their own type.
    r->set_mimetype(voice && m.mime.rfind("audio/ogg", 0) == 0 ? "audio/ogg; codecs=opus" : m.mime);
    if (m.seconds) r->set_seconds(m.seconds);
    r->set_ptt(voice);
  } else {
    auto* r = out.mutable_documentmessage();
    uploadFields(r, up, now);
    r->set_mimetype(m.mime);
    r->set_filename(m.name);
    r->set_title(m.name);
    if (!m.caption.empty()) r->set_caption(m.caption);
  }
}

pv::Status BytesMediaBody::read(const Sink& sink) {
  constexpr size_t kPiece = 64 << 10;
  // substr shortens the last piece: 150000 bytes go out as 65536, 65536 and 18928. An empty body
  // never calls the sink.
  for (size_t off = 0; off < data_.size(); off += kPiece) {
    if (auto st = sink(pv::view(std::string_view(data_).substr(off, kPiece))); !st) return st;
  }
  return {};
}

namespace {

struct Encrypted {
  std::string form;
  std::unique_ptr<tandri::MediaEncryptor> enc;
};

// The body through the encryptor of the form it goes out in (see the file comment).
pv::Result<Encrypted> encryptBody(tandri::Client& cli, const MediaSend& m) {
  std::optional<uint64_t> declared = m.body->length();
  // Asking for size 0 and for one byte over the limit yields the two forms this body could take.
  // If they agree, the size does not matter and no second encryptor is started.
  std::string asSmall = sendAs(m.kind, m.mime, 0), asLarge = sendAs(m.kind, m.mime, MaxMediaAsMedia + 1);
  Encrypted out;
  out.form = declared ? sendAs(m.kind, m.mime, *declared) : asSmall;
  auto enc = cli.StartUpload(mediaTypeFor(out.form));
  if (!enc) return pv::fail(enc.error());
  out.enc = std::move(*enc);
  std::unique_ptr<tandri::MediaEncryptor> large;  // the document form while the size is open
  if (!declared && asSmall != asLarge) {
    auto l = cli.StartUpload(mediaTypeFor(asLarge));
    if (!l) return pv::fail(l.error());
    large = std::move(*l);
  }
  uint64_t seen = 0;
  auto st = m.body->read([&](pv::ByteView piece) -> pv::Status {
    seen += piece.size();
    // `large` holds the earlier pieces but not this one, which reaches it through `out.enc` below.
    // The move leaves `large` null, so the switch happens once and later pieces are encrypted
    // once. A body of exactly MaxMediaAsMedia bytes stays media.
    if (large && seen > MaxMediaAsMedia) {  // too large to go as media: the document it is
      out.enc = std::move(large);
      out.form = asLarge;
    }
    if (auto w = out.enc->write(piece); !w) return w;
    return large ? large->write(piece) : pv::Status{};
  });
  if (!st) return pv::fail(st.error());
  // Checked before finish(), so a body that is shorter or longer than declared is never uploaded.
  if (declared && seen != *declared) {
    return pv::fail(pv::format("media body has %d bytes, declared %d", seen, *declared));
  }
  if (auto f = out.enc->finish(); !f) return pv::fail(f.error());
  return out;
}

}  // namespace

pv::Result<TimePoint> sendMedia(const Context& ctx, tandri::Client& cli, tandri::sqldb::DB& db, const SendFn& send,
                                const tandri::JID& to, const std::string& id, const MediaSend& m, tandri::Clock& clock) {
  auto e = encryptBody(cli, m);
  if (!e) return pv::fail(e.error());
  auto up = cli.FinishUpload(ctx, *e->enc);
  e->enc.reset();  // the spool file goes now, not after the send
  if (!up) return pv::fail(up.error());
  e2e::Message msg;
  mediaMessage(m, e->form, *up, clock.now(), msg);
  if (!send) return pv::fail("sending messages is not available in this build");
  auto ts = send(ctx, to, msg, id);
  if (!ts) return pv::fail(ts.error());
  mediaInfo info;
  info.Chat = to.toString();
  info.Sender = cli.Store->ID ? cli.Store->ID->ToNonAD().toString() : "";
  info.FromMe = true;
  info.IsGroup = to.Server == tandri::GroupServer;
  // Milliseconds here, unlike the key timestamp in the record, which is in seconds.
  info.TS = std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
  (void)saveMedia(db, id, info, msg);  // the send succeeded; a lost row only costs the later download
  return *ts;
}

}  // namespace pv::wa
