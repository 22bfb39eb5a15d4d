#include "services/wa/media_send.hpp"

#include "services/wa/media_store.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {

namespace e2e = WAWebProtobufsE2E;

tandri::MediaType mediaTypeFor(std::string_view form) {
  if (form == "image") return tandri::MediaImage;
  if (form == "video") return tandri::MediaVideo;
  if (form == "audio" || form == "voice") return tandri::MediaAudio;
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

pv::Result<TimePoint> sendMedia(const Context& ctx, tandri::Client& cli, tandri::sqldb::DB& db, const SendFn& send,
                                const tandri::JID& to, const std::string& id, const MediaSend& m, tandri::Clock& clock) {
  std::string form = sendAs(m.kind, m.mime, m.data.size());
  auto up = cli.Upload(ctx, pv::view(m.data), mediaTypeFor(form));
  if (!up) return pv::fail(up.error());
  e2e::Message msg;
  mediaMessage(m, form, *up, clock.now(), msg);
  if (!send) return pv::fail("sending messages is not available in this build");
  auto ts = send(ctx, to, msg, id);
  if (!ts) return pv::fail(ts.error());
  mediaInfo info;
  info.Chat = to.toString();
  info.Sender = cli.Store->ID ? cli.Store->ID->ToNonAD().toString() : "";
  info.FromMe = true;
  info.IsGroup = to.Server == tandri::GroupServer;
  info.TS = std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
  (void)saveMedia(db, id, info, msg);  // the send succeeded; a lost row only costs the later download
  return *ts;
}

}  // namespace pv::wa
