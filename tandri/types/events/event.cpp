/*
 * Turns event kinds and numeric reason codes into text, and decides which events end the
 * connection for good. Both reason types read their own table through one lookup that supplies a
 * fallback for codes not listed. Their toString results are then built into the longer ban and
 * disconnect descriptions. The only state is the two tables, filled on first use and constant
 * afterwards.
 */
#include "tandri/types/events/event.hpp"

#include "common/format.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/duration_text.hpp"

#include <map>

namespace tandri::events {
namespace {

// The views point at string literals, so they stay valid for the whole run. Codes not listed, such
// as 105, get the caller's fallback.
const std::map<int64_t, std::string_view>& tempBanReasonMessage() {
  static const std::map<int64_t, std::string_view> t = {
      {101, "you sent too many messages to people who don't have you in their address books"},
      {102, "too many people blocked you"},
      {103, "you created too many groups with people who don't have you in their address books"},
      {104, "you sent the same message to too many people"},
      {106, "you sent too many messages to a broadcast list"},
  };
  return t;
}

// Not every constant in the header has a text: 400, 415, 418, 500, 501 and 503 come out as
// "unknown error".
const std::map<int64_t, std::string_view>& connectFailureReasonMessage() {
  static const std::map<int64_t, std::string_view> t = {
      {401, "logged out from another device"},
      {402, "account temporarily banned"},
      {403, "primary device was logged out"},
      {405, "client is out of date"},
      {406, "logged out for unknown reason"},
      {409, "client user agent was rejected"},
      {413, "messenger crypto auth token has expired"},
      {414, "messenger crypto auth token is invalid"},
  };
  return t;
}

// May return `fallback` itself, so its characters must outlive the result; the callers here pass
// literals.
std::string_view lookup(const std::map<int64_t, std::string_view>& t, int64_t code, std::string_view fallback) {
  auto it = t.find(code);
  return it == t.end() ? fallback : it->second;
}

}  // namespace

std::string_view kindName(Kind k) {
  // Expanded from the same list as the Kind enum, so a name's index equals its enumerator's value.
  // Connected is 0 in both.
  static constexpr std::string_view names[] = {
#define TANDRI_EVENT_NAME(name) #name,
      TANDRI_EVENT_KINDS(TANDRI_EVENT_NAME)
#undef TANDRI_EVENT_NAME
  };
  // There is no range check, so `k` must be a real enumerator.
  return names[static_cast<size_t>(k)];
}

std::string TempBanReason::toString() const {
  return pv::format("%d: %s", Code,
                    lookup(tempBanReasonMessage(), Code, "you may have violated the terms of service (unknown error)"));
}

std::string ConnectFailureReason::toString() const {
  return pv::format("%d: %s", Code, lookup(connectFailureReasonMessage(), Code, "unknown error"));
}

bool ConnectFailureReason::IsLoggedOut() const { return Code == 401 || Code == 403 || Code == 406; }

std::string TemporaryBan::toString() const {
  // A zero duration means there is no expiry to report, and the second sentence is dropped.
  if (Expire == Duration::zero()) return pv::format("You've been temporarily banned: %s", Code.toString());
  return pv::format("You've been temporarily banned: %s. The ban expires in %s", Code.toString(), durationText(Expire));
}

// A new kind counts as not permanent until it is listed here; give it a text in
// PermanentDisconnectDescription too, or it will be described as "".
bool isPermanentDisconnect(const Event& e) {
  switch (e.kind()) {
    case Kind::LoggedOut:
    case Kind::ConnectFailure:
    case Kind::TemporaryBan:
    case Kind::ClientOutdated:
    case Kind::StreamReplaced:
    case Kind::CATRefreshError: return true;
    default: return false;
  }
}

// Reason codes keep their number, for example "connect failure: 503: unknown error". A ban's
// expiry is left out; TemporaryBan::toString has it.
std::string PermanentDisconnectDescription(const Event& e) {
  if (auto* l = e.as<LoggedOut>()) return l->OnConnect ? "logged out (on connect)" : "logged out";
  if (auto* f = e.as<ConnectFailure>()) return "connect failure: " + f->Reason.toString();
  if (auto* b = e.as<TemporaryBan>()) return "temporary ban: " + b->Code.toString();
  if (e.as<ClientOutdated>()) return "client outdated";
  if (e.as<StreamReplaced>()) return "stream replaced";
  if (auto* c = e.as<CATRefreshError>()) return "crypto auth token refresh failed: " + c->Error.message();
  return {};
}

}  // namespace tandri::events
