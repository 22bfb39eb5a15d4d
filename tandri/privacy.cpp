// The account's privacy settings (cached for the client's life, replaced whole by a fetch that
// ignores the cache and by each change notification), the status privacy lists, and who receives
// a status update.
//
// Readers take the cached record under a leaf lock and copy it, so they see either the whole old
// or the whole new record.
#include "tandri/client.hpp"

#include "common/format.hpp"

namespace tandri {

namespace {

using PS = events::PrivacySettings;

// Category name → the record's field and the event's changed flag.
struct Category {
  std::string_view name;
  PrivacySetting PrivacySettings::*field;
  bool PS::*changed;
};
// A category name missing from this table is ignored by the parser, so supporting a new one takes
// a row here plus its two fields.
constexpr Category categories[] = {
    {"groupadd", &PrivacySettings::GroupAdd, &PS::GroupAddChanged},
    {"last", &PrivacySettings::LastSeen, &PS::LastSeenChanged},
    {"status", &PrivacySettings::Status, &PS::StatusChanged},
    {"profile", &PrivacySettings::Profile, &PS::ProfileChanged},
    {"readreceipts", &PrivacySettings::ReadReceipts, &PS::ReadReceiptsChanged},
    {"online", &PrivacySettings::Online, &PS::OnlineChanged},
    {"calladd", &PrivacySettings::CallAdd, &PS::CallAddChanged},
    {"messages", &PrivacySettings::Messages, &PS::MessagesChanged},
    {"defense", &PrivacySettings::Defense, &PS::DefenseChanged},
    {"stickers", &PrivacySettings::Stickers, &PS::StickersChanged},
};

// One contacts list marked as default. It stands in when the server has no lists, so callers
// always get at least one entry.
std::vector<StatusPrivacy> defaultStatusPrivacy() { return {StatusPrivacy{StatusPrivacyTypeContacts, {}, true}}; }

// The "get" of `xmlns` to the server with one empty "privacy" element: the settings ("privacy")
// and the status lists ("status") are asked the same way.
infoQuery privacyQuery(std::string xmlns) {
  infoQuery q;
  q.Namespace = std::move(xmlns);
  q.Type = "get";
  q.To = ServerJID;
  q.Content = NodeList{Node{"privacy", std::nullopt, {}}};
  return q;
}

}  // namespace

// Overwrites only the categories present in the element and leaves the rest of settings as passed
// in, so the same code serves a full answer and a partial change. A child with name "last" and
// value "contacts" sets LastSeen to "contacts" and raises LastSeenChanged. Values are stored
// unchecked, and filling NewSettings is left to the caller.
std::shared_ptr<events::PrivacySettings> Client::parsePrivacySettings(const Node& privacy, PrivacySettings& settings) {
  auto evt = std::make_shared<events::PrivacySettings>();
  for (const Node& child : privacy.GetChildren()) {
    if (child.Tag != "category") continue;
    AttrUtility ag = child.AttrGetter();
    std::string name = ag.OptionalString("name");
    std::string value = ag.OptionalString("value");
    for (const Category& c : categories) {
      if (c.name != name) continue;
      settings.*c.field = PrivacySetting(value);
      evt.get()->*c.changed = true;
    }
  }
  return evt;
}

pv::Result<PrivacySettings> Client::TryFetchPrivacySettings(const Context& ctx, bool ignoreCache) {
  if (!ignoreCache) {
    // The guard ends with this block, so the mutex is not held while the query waits for its
    // answer. Two callers that both find the cache empty therefore each send a query, and the
    // later store wins.
    std::lock_guard l(privacySettingsMu_);
    if (privacySettingsCache_) return *privacySettingsCache_;
  }
  auto res = sendIQ(ctx, privacyQuery("privacy"));
  if (!res) return pv::fail(res.error());
  auto [privacy, found] = (*res)->GetOptionalChildByTag({"privacy"});
  if (!found) return pv::fail(makeElementMissingError("privacy", "response to privacy settings query"));
  PrivacySettings settings;
  (void)parsePrivacySettings(*privacy, settings);
  std::lock_guard l(privacySettingsMu_);
  // A new record is stored instead of editing the cached one, which is shared as const.
  privacySettingsCache_ = std::make_shared<const PrivacySettings>(settings);
  return settings;
}

// Never reports failure: a failed fetch is logged and yields default settings, which a caller
// cannot tell from real ones. Use TryFetchPrivacySettings where that matters.
PrivacySettings Client::GetPrivacySettings(const Context& ctx) {
  if (Messenger) return {};
  auto s = TryFetchPrivacySettings(ctx, false);
  if (!s) {
    Log->Errorf("Failed to fetch privacy settings: %v", s.error());
    return {};
  }
  return *s;
}

void Client::handlePrivacySettingsNotification(const Context& ctx, const Node& privacy) {
  Log->Debugf("Parsing privacy settings change notification");
  // The notification may name only some categories, so it needs a full record as its base. With an
  // empty cache this fetches one first; if that fails, the change is dropped and no event is sent.
  auto settings = TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    Log->Errorf("Failed to fetch privacy settings when handling change: %v", settings.error());
    return;
  }
  auto evt = parsePrivacySettings(privacy, *settings);
  evt->NewSettings = *settings;
  {
    // Scoped so that the lock is released before dispatch, and the cache already holds the new
    // record when the event goes out.
    std::lock_guard l(privacySettingsMu_);
    privacySettingsCache_ = std::make_shared<const PrivacySettings>(std::move(*settings));
  }
  dispatchEvent(evt);
}

pv::Result<std::vector<StatusPrivacy>> Client::GetStatusPrivacy(const Context& ctx) {
  auto res = sendIQ(ctx, privacyQuery("status"));
  if (!res) {
    // A not-found answer counts as having no lists set, not as an error.
    if (matches(res.error(), ErrIQNotFound)) return defaultStatusPrivacy();
    return pv::fail(res.error());
  }
  const Node* privacy = (*res)->GetOptionalChildByTag({"privacy"}).first;
  std::vector<StatusPrivacy> out;
  for (const Node& list : privacy->GetChildren()) {
    if (list.Tag != "list") continue;
    AttrUtility ag = list.AttrGetter();
    StatusPrivacy sp;
    sp.IsDefault = ag.OptionalBool("default");
    // A list without a type leaves an error in ag, which fails the whole call below instead of
    // skipping that list.
    sp.Type = StatusPrivacyType(ag.string("type"));
    for (const Node& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      const AttrValue* v = user.Attrs ? user.Attrs->find("jid") : nullptr;
      if (const JID* j = v ? std::get_if<JID>(v) : nullptr) sp.List.push_back(*j);
    }
    if (!ag.ok()) return pv::fail(ag.error());
    out.push_back(std::move(sp));
    // Keeps the default list first, where getStatusBroadcastRecipients reads it. With lists A, B
    // (default), C, the order becomes B, A after the second step and stays B, A, C.
    if (out.back().IsDefault) std::swap(out.front(), out.back());
  }
  if (out.empty()) return defaultStatusPrivacy();
  return out;
}

// Only the default list counts. A whitelist is returned as it stands, without consulting the
// contact store; a blacklist is subtracted from the stored contacts; any other type yields all
// contacts that have a full name.
pv::Result<std::vector<JID>> Client::getStatusBroadcastRecipients(const Context& ctx) {
  auto lists = GetStatusPrivacy(ctx);
  if (!lists) return pv::fail(pv::errorf("failed to get status privacy: %w", lists.error()));
  const StatusPrivacy& sp = lists->front();
  if (sp.Type == StatusPrivacyTypeWhitelist) return sp.List;
  if (!Store || !Store->Contacts) return pv::fail(pv::errorf("failed to get contact list from db: %w", ErrClientIsNil));
  auto contacts = Store->Contacts->GetAllContacts(ctx);
  if (!contacts) return pv::fail(pv::errorf("failed to get contact list from db: %w", contacts.error()));
  std::vector<JID> excluded = sp.Type == StatusPrivacyTypeBlacklist ? sp.List : std::vector<JID>{};
  std::vector<JID> out;
  for (const auto& [jid, info] : *contacts) {
    if (info.FullName.empty()) continue;
    // Exclusion compares whole JIDs, so an entry in another form of the same user's address does
    // not match.
    if (std::find(excluded.begin(), excluded.end(), jid) != excluded.end()) continue;
    out.push_back(jid);
  }
  return out;
}

// Adds the own account to the status recipients unless an entry with the same user part is already
// there, so it is not listed twice. Broadcast lists other than the status one are refused before
// any query is sent.
pv::Result<std::vector<JID>> Client::getBroadcastListParticipants(const Context& ctx, const JID& broadcast) {
  if (broadcast != StatusBroadcastJID) return pv::fail(ErrBroadcastListUnsupported);
  auto list = getStatusBroadcastRecipients(ctx);
  if (!list) return list;
  JID own = Store ? Store->GetJID().ToNonAD() : JID{};
  if (own.isEmpty()) return pv::fail(ErrNotLoggedIn);
  bool present = std::any_of(list->begin(), list->end(), [&](const JID& j) { return j.User == own.User; });
  if (!present) list->push_back(own);
  return list;
}

}  // namespace tandri
