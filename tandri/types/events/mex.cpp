/*
 * Turns the JSON text of a mex update into a shared event record. Each public function hands
 * decode a lambda that reads the fields of one record; decode does the common work of parsing,
 * checking the top-level shape, allocating, and attaching the caller's mex data. Field readers run
 * in order and the first failed status ends the call, so the caller gets a finished record or an
 * error, not a half-filled one.
 */
#include "tandri/types/events/mex.hpp"

#include "tandri/types/json_readers.hpp"

namespace tandri::events {
namespace {

using namespace jsoncompat;

template <class T, class Fill>
pv::Result<std::shared_ptr<T>> decode(std::string_view text, MexNotificationData mex, Fill fill) {
  auto j = parse(text);
  if (!j) return pv::fail(j.error());
  // JSON null passes here as well as an object, so every fill has to cope with a null document.
  // Arrays, numbers and strings stop with a type error that names the record's kind.
  if (!j->is_object() && !j->is_null()) return pv::fail(typeError(*j, kindName(T::StaticKind)));
  auto out = std::make_shared<T>();
  if (auto st = fill(*j, *out); !st) return pv::fail(st.error());
  // Set after fill has run, so nothing a fill writes could replace the caller's value.
  out->Mex = std::move(mex);
  return out;
}

template <class Kind>
pv::Status readLowerKind(const json* v, std::string_view field, Kind& out) {
  std::string s;
  if (auto st = readText(v, field, s); !st) return st;
  // A null v means the field is absent and out keeps its default. Otherwise the text is
  // lower-cased first: "ADMIN" is stored as "admin".
  if (v) out = Kind(lower(s));
  return {};
}

}  // namespace

pv::Result<std::shared_ptr<NewsletterJoin>> parseNewsletterJoin(std::string_view text, MexNotificationData mex) {
  return decode<NewsletterJoin>(text, std::move(mex), [](const json& j, NewsletterJoin& e) {
    // The metadata reader is skipped for null, which gives a default record carrying only mex.
    return j.is_null() ? pv::Status{} : readNewsletterMetadata(j, e);
  });
}

pv::Result<std::shared_ptr<NewsletterLeave>> parseNewsletterLeave(std::string_view text, MexNotificationData mex) {
  return decode<NewsletterLeave>(text, std::move(mex), [](const json& j, NewsletterLeave& e) -> pv::Status {
    if (auto st = readJID(member(j, "id"), "id", e.ID); !st) return st;
    return readLowerKind(member(j, "role"), "role", e.Role);
  });
}

pv::Result<std::shared_ptr<NewsletterMuteChange>> parseNewsletterMuteChange(std::string_view text, MexNotificationData mex) {
  return decode<NewsletterMuteChange>(text, std::move(mex), [](const json& j, NewsletterMuteChange& e) -> pv::Status {
    if (auto st = readJID(member(j, "id"), "id", e.ID); !st) return st;
    return readLowerKind(member(j, "mute"), "mute", e.Mute);
  });
}

pv::Result<std::shared_ptr<NewsletterMilestone>> parseNewsletterMilestone(std::string_view text, MexNotificationData mex) {
  return decode<NewsletterMilestone>(text, std::move(mex), [](const json& j, NewsletterMilestone& e) -> pv::Status {
    if (auto st = readJID(member(j, "newsletter_id"), "newsletter_id", e.ID); !st) return st;
    if (auto st = readIntString(member(j, "message_server_id"), "message_server_id", e.MessageServerID); !st) return st;
    if (auto st = readText(member(j, "type"), "type", e.Type); !st) return st;
    if (auto st = readInt(member(j, "value"), "value", e.Value); !st) return st;
    return readText(member(j, "reaction_code"), "reaction_code", e.ReactionCode);
  });
}

pv::Result<std::shared_ptr<NotifyAccountReachoutTimelock>> parseNotifyAccountReachoutTimelock(std::string_view text,
                                                                                              MexNotificationData mex) {
  return decode<NotifyAccountReachoutTimelock>(text, std::move(mex), [](const json& j, NotifyAccountReachoutTimelock& e) -> pv::Status {
    if (auto st = readText(member(j, "enforcement_type"), "enforcement_type", e.EnforcementType); !st) return st;
    if (auto st = readBool(member(j, "is_active"), "is_active", e.IsActive); !st) return st;
    // The end time is text holding Unix seconds: "60" gives one minute past the epoch, "" gives
    // the zero time, and "later" fails the whole record.
    return readUnixString(member(j, "time_enforcement_ends"), "time_enforcement_ends", 1'000'000'000, e.TimeEnforcementEnds);
  });
}

}  // namespace tandri::events
