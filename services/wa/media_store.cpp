/*
 * Moves media content between memory and the pv_media table. Saving encodes the protobuf to bytes,
 * renders the chat details as JSON and upserts both; loading finds the row by id and reverses the
 * two steps. On load, message bytes that do not decode fail the call, while damaged details only
 * leave default values. The keys mediaInfoJSON writes have to match those loadMedia looks up.
 */
#include "services/wa/media_store.hpp"

#include "common/json_writer.hpp"
#include "services/wa/api.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <nlohmann/json.hpp>

namespace pv::wa {

std::string mediaInfoJSON(const mediaInfo& info) {
  pv::json::Writer w;
  w.beginObject();
  w.key("chat").string(info.Chat);
  w.key("sender").string(info.Sender);
  w.key("fromMe").boolean(info.FromMe);
  w.key("isGroup").boolean(info.IsGroup);
  w.key("ts").number(info.TS);
  w.endObject();
  return w.take();
}

pv::Status saveMedia(tandri::sqldb::DB& db, const std::string& id, const mediaInfo& info,
                     const WAWebProtobufsE2E::Message& message) {
  auto encoded = tandri::proto::encode(message);
  if (!encoded) return pv::fail(encoded.error());
  auto r = db.exec(tandri::Context::background(),
                   "INSERT INTO pv_media (chat, id, info, message) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (chat, id) DO UPDATE SET info = excluded.info, message = excluded.message",
                   {info.Chat, id, mediaInfoJSON(info), std::move(*encoded)});
  if (!r) return pv::fail(r.error());
  return {};
}

pv::Status saveMedia(tandri::sqldb::DB& db, const Msg& m) {
  // Only the lower-case media pointer counts; the Media sub-record describes the content but
  // cannot stand in for it.
  if (!m.media) return pv::fail("saveMedia: the record carries no media content");
  return saveMedia(db, m.ID, mediaInfo{m.Chat, m.Sender, m.FromMe, m.IsGroup, m.TS}, *m.media);
}

pv::Result<StoredMedia> loadMedia(const tandri::Context& ctx, tandri::sqldb::DB& db, const std::string& chat,
                                  const std::string& alt, const std::string& id) {
  // An empty chat makes the second condition true, so the id alone decides. Otherwise chat "a"
  // with alt "b" accepts a row under either.
  auto row = db.queryRow(ctx,
                         "SELECT info, message FROM pv_media WHERE id = ? AND (? = '' OR chat IN (?, ?)) LIMIT 1",
                         {id, chat, chat, alt});
  if (!row) return pv::fail(row.error());
  if (!*row) return pv::fail(errNotFound);
  std::string infoText;
  pv::Bytes encoded;
  if (auto st = (*row)->scan(infoText, encoded); !st) return pv::fail(st.error());
  StoredMedia out;
  out.message = std::make_shared<WAWebProtobufsE2E::Message>();
  if (auto st = tandri::proto::decode(encoded, *out.message); !st) return pv::fail(st.error());
  // With exceptions off, malformed text gives a discarded value that is no object, so the info
  // fields keep their defaults.
  auto j = nlohmann::json::parse(infoText, nullptr, false);
  if (j.is_object()) {
    auto str = [&](const char* k, std::string& into) {
      if (auto it = j.find(k); it != j.end() && it->is_string()) into = it->get<std::string>();
    };
    auto flag = [&](const char* k, bool& into) {
      if (auto it = j.find(k); it != j.end() && it->is_boolean()) into = it->get<bool>();
    };
    str("chat", out.info.Chat);
    str("sender", out.info.Sender);
    flag("fromMe", out.info.FromMe);
    flag("isGroup", out.info.IsGroup);
    // A fraction such as 1.5 is a number but no integer, so TS stays 0.
    if (auto it = j.find("ts"); it != j.end() && it->is_number_integer()) out.info.TS = it->get<int64_t>();
  }
  return out;
}

}  // namespace pv::wa
