// `Msg`: the flat message record of the event stream, and its sub-records.
//
// These are fixed records: `encode` writes their keys in field order, never sorted, and leaves out
// every optional field that is false, 0, empty text, an empty list or absent. Embedded in a map
// record ("message", "messages") they go in pre-encoded, so the queue's key sorting of the outer
// record does not reach them. Bytes ("thumb") are written as padded standard Base64;
// texts with "<", ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 as U+FFFD.
#pragma once

#include "services/wa/api.hpp"
#include "tandri/util/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WAWebProtobufsE2E {
class Message;
}

namespace pv::wa {

struct Media {
  std::string kind, mime, name;
  uint64_t bytes = 0;
  uint32_t seconds = 0, width = 0, height = 0;
  bool gif = false;
  std::string thumb;  // raw bytes
};

struct Quote {
  std::string id, sender, alt, name;
  bool me = false;
  std::string kind, text, fileName;
};

struct Mention {
  std::string jid, alt, name;
  bool me = false;
};

// "emoji" and "ts" are always written, the other four only when set.
struct Reaction {
  std::string sender, alt, name;
  bool fromMe = false;
  std::string emoji;
  int64_t ts = 0;
};

struct Location {
  double lat = 0, lng = 0;
  std::string label;
};

struct Contact {
  std::string name, vcard;
};

struct Poll {
  std::string question;
  std::vector<std::string> options;
};

struct Msg {
  std::string ID, Chat, ChatAlt, Sender, SenderAlt;
  bool FromMe = false, IsGroup = false;
  int64_t TS = 0;  // Unix milliseconds
  std::string PushName, Kind, Text;
  std::optional<wa::Media> Media;
  std::optional<Ref> ReplyTo;
  std::optional<wa::Quote> Quote;
  std::optional<Ref> Target;
  std::string Emoji;
  std::optional<wa::Location> Location;
  std::optional<wa::Contact> Contact;
  std::optional<wa::Poll> Poll;
  std::string Status;                    // history only
  std::vector<wa::Reaction> Reactions;  // history only
  bool Forwarded = false;
  std::vector<Mention> Mentions;
  bool MentionsAll = false, ViewOnce = false;
  std::optional<LinkPreview> Preview;  // thumb holds raw bytes

  // Never written: the content record of a media message, which saveMedia stores.
  std::shared_ptr<const WAWebProtobufsE2E::Message> media;
};

// The records' text as it is embedded in stream records ("message", "messages").
std::string encode(const Msg& m);

// A time as the records write it: Unix milliseconds, 0 for an unset time.
inline int64_t unixMs(tandri::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace pv::wa
