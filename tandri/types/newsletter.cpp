/*
 * Decodes a channel's metadata from JSON. parseNewsletterMetadata parses the text and passes the
 * root to readNewsletterMetadata, which descends through readThread and readNewsletterText. Each
 * level first checks that it holds an object, because member would report the children of anything
 * else as merely missing. The first error stops the decoding and leaves earlier fields filled, so
 * only parseNewsletterMetadata gives all or nothing.
 */
#include "tandri/types/newsletter.hpp"

#include "tandri/types/json_readers.hpp"

namespace tandri {

using namespace jsoncompat;

namespace {

template <class Kind>
pv::Status readLowerKind(const json* v, std::string_view field, Kind& out) {
  std::string s;
  if (auto st = readText(v, field, s); !st) return st;
  // Without the test for `v`, a missing member would overwrite `out` with the empty kind. A
  // received "ACTIVE" is stored as "active".
  if (v) out = Kind(lower(s));
  return {};
}

pv::Status readNewsletterText(const json& obj, NewsletterText& out) {
  if (!obj.is_object()) return pv::fail(typeError(obj, "NewsletterText"));
  if (auto st = readText(member(obj, "text"), "text", out.Text); !st) return st;
  if (auto st = readText(member(obj, "id"), "id", out.ID); !st) return st;
  // The unit here is microseconds, unlike creation_time: "1700000000000000" is the instant that
  // creation_time writes as "1700000000".
  return readUnixString(member(obj, "update_time"), "update_time", 1000, out.UpdateTime);
}

pv::Status readThread(const json& t, NewsletterThreadMetadata& out) {
  if (!t.is_object()) return pv::fail(typeError(t, "thread_metadata"));
  if (auto st = readUnixString(member(t, "creation_time"), "creation_time", 1'000'000'000, out.CreationTime); !st) return st;
  if (auto st = readText(member(t, "invite"), "invite", out.InviteCode); !st) return st;
  if (const json* n = member(t, "name"))
    if (auto st = readNewsletterText(*n, out.Name); !st) return st;
  if (const json* d = member(t, "description"))
    if (auto st = readNewsletterText(*d, out.Description); !st) return st;
  if (auto st = readIntString(member(t, "subscribers_count"), "subscribers_count", out.SubscriberCount); !st) return st;
  if (auto st = readLowerKind(member(t, "verification"), "verification", out.VerificationState); !st) return st;
  if (const json* p = member(t, "picture")) {
    // The picture is filled before it is published, since `out` holds it as const; a failed read
    // leaves out.Picture as it was. A missing picture stays a null pointer, whereas Preview is
    // held by value and merely stays empty.
    auto pic = std::make_shared<ProfilePictureInfo>();
    if (auto st = readProfilePicture(*p, *pic); !st) return st;
    out.Picture = std::move(pic);
  }
  if (const json* p = member(t, "preview"))
    if (auto st = readProfilePicture(*p, out.Preview); !st) return st;
  if (const json* s = member(t, "settings")) {
    if (!s->is_object()) return pv::fail(typeError(*s, "settings"));
    if (const json* rc = member(*s, "reaction_codes")) {
      if (!rc->is_object()) return pv::fail(typeError(*rc, "reaction_codes"));
      std::string v;
      if (auto st = readText(member(*rc, "value"), "value", v); !st) return st;
      // This runs even when "value" is missing, which sets the empty mode.
      out.Settings.ReactionCodes.Value = NewsletterReactionsMode(v);
    }
  }
  return {};
}

}  // namespace

namespace jsoncompat {

pv::Status readNewsletterMetadata(const json& j, NewsletterMetadata& out) {
  if (!j.is_object()) return pv::fail(typeError(j, "NewsletterMetadata"));
  if (auto st = readJID(member(j, "id"), "id", out.ID); !st) return st;
  if (const json* s = member(j, "state")) {
    if (!s->is_object()) return pv::fail(typeError(*s, "state"));
    if (auto st = readLowerKind(member(*s, "type"), "type", out.State.Type); !st) return st;
  }
  if (const json* t = member(j, "thread_metadata"))
    if (auto st = readThread(*t, out.ThreadMeta); !st) return st;
  if (const json* v = member(j, "viewer_metadata")) {
    if (!v->is_object()) return pv::fail(typeError(*v, "viewer_metadata"));
    // Built aside so that a bad mute or role leaves out.ViewerMeta unset. A null ViewerMeta means
    // there was no viewer part, so readers must test it.
    auto viewer = std::make_shared<NewsletterViewerMetadata>();
    if (auto st = readLowerKind(member(*v, "mute"), "mute", viewer->Mute); !st) return st;
    if (auto st = readLowerKind(member(*v, "role"), "role", viewer->Role); !st) return st;
    out.ViewerMeta = std::move(viewer);
  }
  return {};
}

}  // namespace jsoncompat

pv::Result<NewsletterMetadata> parseNewsletterMetadata(std::string_view text) {
  auto j = parse(text);
  if (!j) return pv::fail(j.error());
  NewsletterMetadata out;
  if (auto st = readNewsletterMetadata(*j, out); !st) return pv::fail(st.error());
  return out;
}

}  // namespace tandri
