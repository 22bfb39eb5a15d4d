// Channel notifications: "newsletter" (live updates of posts) and "mex" (JSON updates named by
// an operation: join, leave, mute change, milestone, account reach-out time-lock). Nothing is
// stored; malformed parts give empty values or are logged and skipped, and never withhold the
// notification's acknowledgement.
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/types/events/mex.hpp"
#include "tandri/types/events/node_records.hpp"

#include <nlohmann/json.hpp>

namespace tandri {

void Client::handleNewsletterNotification(const Context&, const Node& node) {
  auto [live, hasLive] = node.GetOptionalChildByTag({"live_updates"});
  const Node& updates = hasLive ? *live : node;
  auto [msgs, hasMsgs] = updates.GetOptionalChildByTag({"messages"});
  const Node& posts = hasMsgs ? *msgs : updates;
  auto ag = node.AttrGetter();
  auto evt = std::make_shared<events::NewsletterLiveUpdate>();
  evt->JID = ag.OptionalJIDOrEmpty("from");
  evt->Time = ag.OptionalUnixTime("t");
  for (auto& m : parseNewsletterMessages(posts, *Log)) evt->Messages.push_back(std::move(m));
  (void)dispatchEvent(evt);
}

namespace {

// JSON deeper than this is refused before parsing: the record readers and the re-encoding of a
// value recurse.
constexpr int kMaxMexDepth = 64;

bool depthWithin(pv::ByteView text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (uint8_t c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

template <auto Parse>
pv::Result<events::EventPtr> parseAs(std::string_view json, events::MexNotificationData mex) {
  auto r = Parse(json, std::move(mex));
  if (!r) return pv::fail(r.error());
  return events::EventPtr(std::move(*r));
}

// The first of the five operations that `data` holds, in their order of precedence; null when
// it holds none.
pv::Result<events::EventPtr> mexEvent(const nlohmann::json& data, const events::MexNotificationData& mex) {
  struct Op {
    const char* key;
    pv::Result<events::EventPtr> (*parse)(std::string_view, events::MexNotificationData);
  };
  static const Op ops[] = {
      {"xwa2_notify_newsletter_on_join", &parseAs<&events::parseNewsletterJoin>},
      {"xwa2_notify_newsletter_on_leave", &parseAs<&events::parseNewsletterLeave>},
      {"xwa2_notify_newsletter_on_mute_change", &parseAs<&events::parseNewsletterMuteChange>},
      {"xwa2_notify_newsletter_milestone", &parseAs<&events::parseNewsletterMilestone>},
      {"xwa2_notify_account_reachout_timelock", &parseAs<&events::parseNotifyAccountReachoutTimelock>},
  };
  if (!data.is_object()) return events::EventPtr();
  for (const Op& op : ops) {
    auto it = data.find(op.key);
    if (it != data.end() && !it->is_null()) return op.parse(it->dump(), mex);
  }
  return events::EventPtr();
}

}  // namespace

void Client::handleMexNotification(const Context&, const Node& node) {
  TimePoint ts = node.AttrGetter().OptionalUnixTime("t");
  for (const Node* update : node.GetChildrenByTag("update")) {
    events::MexNotificationData mex{ts, update->AttrGetter().OptionalString("op_name")};
    const auto* blob = std::get_if<Blob>(&update->Content);
    if (!blob) continue;
    auto view = blob->view();
    if (!depthWithin(view, kMaxMexDepth)) {
      Log->Errorf("Failed to unmarshal JSON in mex event: %v", pv::Error::make("json: nesting too deep"));
      continue;
    }
    auto doc = nlohmann::json::parse(view.begin(), view.end(), nullptr, false);
    if (doc.is_discarded()) {
      Log->Errorf("Failed to unmarshal JSON in mex event: %v", pv::Error::make("json: invalid document"));
      continue;
    }
    if (!doc.is_object()) continue;
    auto data = doc.find("data");
    if (data == doc.end()) continue;
    auto evt = mexEvent(*data, mex);
    if (!evt) {
      Log->Errorf("Failed to unmarshal JSON in mex event: %v", evt.error());
      continue;
    }
    if (*evt) (void)dispatchEvent(*evt);
  }
}

}  // namespace tandri
