// The media description, poll and link preview of a message record.
#include "services/wa/convert.hpp"

#include "services/wa/textcut.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <cctype>

namespace pv::wa {

namespace {

// A mime type of only white space counts as missing and gives the fallback; any other value is
// returned as received, untrimmed.
std::string mimeOr(const std::string& mime, const char* fallback) { return hasNonSpace(mime) ? mime : fallback; }

// `compare` clamps the length to the end of `s`, so a string shorter than the prefix compares
// unequal instead of reading past its end.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// All or nothing: a thumbnail over the limit is dropped rather than cut, since a shortened JPEG
// would no longer be a whole picture.
std::string thumbOf(const std::string& jpeg) {
  bool ok = jpeg.size() >= 3 && jpeg.size() <= maxThumbBytes && startsWith(jpeg, "\xFF\xD8");
  return ok ? jpeg : std::string();
}

Media media(const char* kind, const std::string& mime, const char* fallback, uint64_t bytes) {
  Media m;
  m.kind = kind;
  m.mime = mimeOr(mime, fallback);
  m.bytes = bytes;
  return m;
}

template <class Video>
Media video(const Video& v) {
  Media m = media("video", v.mimetype(), "video/mp4", v.filelength());
  m.seconds = v.seconds();
  m.width = v.width();
  m.height = v.height();
  m.thumb = thumbOf(v.jpegthumbnail());
  return m;
}

// Only `s` is lowered, so `prefix` must be given in lower case. The cast matters because `tolower`
// is undefined for negative `char` values, which bytes from 0x80 up can be.
bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// The tests run in a fixed order and the first content present decides the kind. Protobuf getters
// return 0 or an empty string for unset fields, so a width of 0 can simply mean that the sender
// gave none.
std::optional<Media> mediaOf(const Content& c) {
  if (c.has_imagemessage()) {
    const auto& i = c.imagemessage();
    Media m = media("image", i.mimetype(), "image/jpeg", i.filelength());
    m.width = i.width();
    m.height = i.height();
    return m;
  }
  if (c.has_videomessage()) {
    Media m = video(c.videomessage());
    m.gif = c.videomessage().gifplayback();
    return m;
  }
  // Shares `video` with the branch above but leaves `gif` at its default.
  if (c.has_ptvmessage()) return video(c.ptvmessage());
  if (c.has_audiomessage()) {
    const auto& a = c.audiomessage();
    Media m = media(a.ptt() ? "voice" : "audio", a.mimetype(), "audio/ogg", a.filelength());
    m.seconds = a.seconds();
    return m;
  }
  if (c.has_documentmessage()) {
    const auto& d = c.documentmessage();
    Media m = media("file", d.mimetype(), "application/octet-stream", d.filelength());
    // The title stands in for a blank file name and is not checked itself, so the name can still
    // be empty.
    m.name = hasNonSpace(d.filename()) ? d.filename() : d.title();
    return m;
  }
  if (c.has_stickermessage()) {
    const auto& s = c.stickermessage();
    return media("sticker", s.mimetype(), "image/webp", s.filelength());
  }
  return std::nullopt;
}

// The three poll fields share one message type, so a pointer to the first one present is enough.
// It points into `c`, while the returned poll holds its own copies. Options keep their order, and
// blank or repeated ones stay.
std::optional<Poll> pollOf(const Content* c) {
  if (!c) return std::nullopt;
  const WAWebProtobufsE2E::PollCreationMessage* p = nullptr;
  if (c->has_pollcreationmessage()) {
    p = &c->pollcreationmessage();
  } else if (c->has_pollcreationmessagev2()) {
    p = &c->pollcreationmessagev2();
  } else if (c->has_pollcreationmessagev3()) {
    p = &c->pollcreationmessagev3();
  } else {
    return std::nullopt;
  }
  Poll poll{p->name(), {}};
  for (const auto& o : p->options()) poll.options.push_back(o.optionname());
  return poll;
}

std::optional<LinkPreview> linkPreviewOf(const Content& c) {
  if (!c.has_extendedtextmessage()) return std::nullopt;
  const auto& e = c.extendedtextmessage();
  LinkPreview p;
  p.url = trimSpace(e.matchedtext());
  p.title = cutRunes(trimSpace(e.title()), linkTitleMax);
  p.description = cutRunes(trimSpace(e.description()), linkDescriptionMax);
  // A preview needs a URL and at least one of title and description. The length is measured before
  // a scheme is added, so a URL of exactly `linkURLMax` bytes without one ends up 8 bytes longer.
  if (p.url.empty() || p.url.size() > linkURLMax || (p.title.empty() && p.description.empty())) return std::nullopt;
  if (!startsWithNoCase(p.url, "http://") && !startsWithNoCase(p.url, "https://")) p.url = "https://" + p.url;
  const std::string& jpeg = e.jpegthumbnail();
  // Width and height are copied only together with an accepted thumbnail, so they never describe a
  // picture that was dropped.
  if (jpeg.size() > 3 && jpeg.size() <= linkThumbMax && startsWith(jpeg, "\xFF\xD8\xFF")) {
    p.thumb = jpeg;
    p.width = e.thumbnailwidth();
    p.height = e.thumbnailheight();
  }
  return p;
}

}  // namespace pv::wa
