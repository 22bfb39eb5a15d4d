// The received-media store: table pv_media keeps the whole message content record of every media
// message (with its keys, hashes and direct path) and a small JSON "info" (chat, sender, fromMe,
// isGroup, ts), so the media route can download and decrypt on demand. A row is keyed by
// (chat, id); saving the same pair again replaces info and message.
#pragma once

#include "common/error.hpp"
#include "services/wa/msg.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/context.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace WAWebProtobufsE2E {
class Message;
}

namespace pv::wa {

struct mediaInfo {
  std::string Chat, Sender;
  bool FromMe = false, IsGroup = false;
  int64_t TS = 0;  // Unix milliseconds
};

// The "info" column: keys "chat", "sender", "fromMe", "isGroup", "ts" in that order.
std::string mediaInfoJSON(const mediaInfo& info);

// Upserts the row of (info.Chat, id). An encoding or database error is returned; nothing stored.
pv::Status saveMedia(tandri::sqldb::DB& db, const std::string& id, const mediaInfo& info,
                     const WAWebProtobufsE2E::Message& message);
// The content that a received message record holds (m.media), under (m.Chat, m.ID).
pv::Status saveMedia(tandri::sqldb::DB& db, const Msg& m);

struct StoredMedia {
  std::shared_ptr<WAWebProtobufsE2E::Message> message;
  mediaInfo info;  // empty fields when the stored text does not decode
};
// The row of `id` under `chat` or its other address `alt` (either may be empty; an empty chat
// matches any chat). errNotFound when there is none.
pv::Result<StoredMedia> loadMedia(const tandri::Context& ctx, tandri::sqldb::DB& db, const std::string& chat,
                                  const std::string& alt, const std::string& id);

}  // namespace pv::wa
