#include "services/wa/media_store.hpp"

#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace pv::wa {

std::string mediaInfo(const Msg& m) {
  auto info = pv::json::Value::object()
                  .set("chat", m.Chat)
                  .set("sender", m.Sender)
                  .set("fromMe", m.FromMe)
                  .set("isGroup", m.IsGroup)
                  .set("ts", m.TS);
  return pv::json::write(info, {.escapeHtml = true, .escapeLineSeparators = true});
}

pv::Status saveMedia(tandri::sqldb::DB& db, const Msg& m) {
  if (!m.media) return pv::fail("saveMedia: the record carries no media content");
  auto bytes = tandri::proto::encode(*m.media);
  if (!bytes) return pv::fail(bytes.error());
  auto r = db.exec(tandri::Context::background(),
                   "INSERT INTO pv_media (chat, id, info, message) VALUES (?, ?, ?, ?)"
                   " ON CONFLICT (chat, id) DO UPDATE SET info = excluded.info, message = excluded.message",
                   {m.Chat, m.ID, mediaInfo(m), std::move(*bytes)});
  if (!r) return pv::fail(r.error());
  return {};
}

}  // namespace pv::wa
