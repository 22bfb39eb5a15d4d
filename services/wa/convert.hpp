// Message conversion: a received `Message` event (or a delete-for-me made on another device)
// becomes one `Msg` record, or nothing.
//
// `convert` never fails. It fills the record as far as its steps reach and says with `keep`
// whether the record is worth queueing: content without a usable kind, a chat on the "broadcast"
// or "newsletter" server, protocol messages other than revokes and edits, reactions, edits and
// revokes without a target id, and empty texts are not kept. The history reader relies on the
// partly filled record of a message that is not kept (a revoke stub's base fields).
//
// Addresses are written without device; the other-form addresses, names and own-account flags
// that need the stores come later (names.hpp). Limits: quoted texts and link titles are cut to 300
// code points, link descriptions to 500, after trimming white space; a link URL over 2048 bytes
// gives no preview; thumbnails must look like JPEG (FF D8) and stay within 64 KiB (messages) or
// 30 KiB (link previews, FF D8 FF).
#pragma once

#include "services/wa/msg.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WAWebProtobufsE2E {
class Message;
class ContextInfo;
class AIRichResponseMessage;
}  // namespace WAWebProtobufsE2E
namespace WACommon {
class MessageKey;
}
namespace tandri::events {
struct Message;
struct DeleteForMe;
}  // namespace tandri::events
namespace tandri::richresponse {
struct Primitive;
}

namespace pv::wa {

inline constexpr size_t quoteTextMax = 300;
inline constexpr size_t maxThumbBytes = 65536;

struct Converted {
  Msg msg;
  bool keep = false;
};

Converted convert(const tandri::events::Message& evt);
Converted deleteForMe(const tandri::events::DeleteForMe& evt);

using Content = WAWebProtobufsE2E::Message;

// The content readers; a null content reads as empty.
std::string textOf(const Content* content);
const WAWebProtobufsE2E::ContextInfo* contextOf(const Content* content);
std::vector<Mention> mentionsOf(const Content* content);
bool mentionsAll(const Content* content);
std::optional<Media> mediaOf(const Content& content);
std::optional<Poll> pollOf(const Content* content);
std::optional<LinkPreview> linkPreviewOf(const Content& content);
Quote quoteOf(const WAWebProtobufsE2E::ContextInfo& ctx);
std::optional<Ref> refFromKey(const WACommon::MessageKey* key);

std::string richText(const WAWebProtobufsE2E::AIRichResponseMessage& rich);
std::string primitiveText(const tandri::richresponse::Primitive& p);

}  // namespace pv::wa
