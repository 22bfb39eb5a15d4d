// "notification" stanzas: the acknowledgement, the dispatch by "type", and the account-level
// notifications (pictures, "fb:call" call events, the account-sync bundle, block lists, "about"
// texts). Device and identity types are in notif_devices.cpp, channel types in
// newsletter_notif.cpp. Types that other parts of the client own go through the registry
// (SetNotificationHandler); such a type with nothing registered is logged and acknowledged.
//
// Where each type runs (this task keeps stanza order with the messages around it; a new task is
// neither waited for nor cancelled) and which may withhold a synchronous acknowledgement:
//   this task: mex, w:gp2*, status, fb:call*, picture, devices, mediaretry, newsletter,
//              fbid:devices, privacy_token, companion_reg_refresh, passkey_prologue_request,
//              server_sync* (with SynchronousAck)
//   new task:  encrypt, account_sync, crsc_continuation, link_code_companion_reg,
//              server_sync (without SynchronousAck)
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/util/task.hpp"
#include "tandri/util/unix_time.hpp"

namespace tandri {

namespace {

// Which task runs the handler of a registered type. HereIfSync follows SynchronousAck: set, the
// handler runs in the task that reads the stanza and its answer can still reach the
// acknowledgement; unset, it gets a task of its own.
enum class Runs { Here, NewTask, HereIfSync };

struct RegisteredType {
  const char* type;
  Runs runs;
  // Read only when the handler runs in this task. A NewTask row can never withhold anything,
  // because the answer from the new task is discarded.
  bool mayWithhold;  // its handler's answer decides a synchronous acknowledgement
};

// A handler is looked up only for types with a row here, and only after the names handled directly
// in handleNotification. One registered for "picture", say, is stored but not called, so a new
// registry type needs a row as well as a SetNotificationHandler call.
constexpr RegisteredType kRegistered[] = {
    {"w:gp2", Runs::Here, true},
    {"mediaretry", Runs::Here, false},
    {"server_sync", Runs::HereIfSync, true},
    {"privacy_token", Runs::Here, false},
    {"crsc_continuation", Runs::NewTask, false},
    {"companion_reg_refresh", Runs::Here, false},
    {"link_code_companion_reg", Runs::NewTask, false},
    {"passkey_prologue_request", Runs::Here, false},
};

// The pointer leads into the constant table and stays valid for the whole run; nullptr sends the
// type to the "unhandled" log line.
const RegisteredType* registeredType(const std::string& type) {
  for (const auto& r : kRegistered) {
    if (type == r.type) return &r;
  }
  return nullptr;
}

}  // namespace

void Client::installNotifHandlers() {
  // These handlers hold the client by plain pointer, so none may be called after the client is
  // gone.
  nodeHandlers_["notification"] = [this](const Context& c, const NodeRef& n) { handleNotification(c, n); };
  nodeHandlers_["call"] = [this](const Context& c, const NodeRef& n) { handleCallEvent(c, n); };
  nodeHandlers_["chatstate"] = [this](const Context& c, const NodeRef& n) { handleChatState(c, n); };
  nodeHandlers_["presence"] = [this](const Context& c, const NodeRef& n) { handlePresence(c, n); };
}

void Client::SetNotificationHandler(const std::string& type, NotificationTypeHandler handler) {
  std::lock_guard l(notifTypesMu_);
  // A second call for the same type replaces the first handler, and an empty handler counts as
  // none registered.
  notifTypes_[type] = std::move(handler);
}

void Client::handleNotification(const Context& ctx, const NodeRef& node) {
  // Each path out of this method calls done once. For work handed to a new task that happens
  // without waiting, so the acknowledgement says nothing about how the work ended.
  auto done = maybeDeferredAck(ctx, node);
  bool cancelled = false;
  auto ag = node->AttrGetter();
  auto [notifType, ok] = ag.GetString("type", true);
  if (!ok) {
    done(cancelled);
    return;
  }
  // The new tasks capture this shared pointer, which keeps the client alive until they finish.
  auto self = shared_from_this();
  if (notifType == "mex") {
    handleMexNotification(ctx, *node);
  } else if (notifType == "status") {
    handleStatusNotification(ctx, *node);
  } else if (notifType == "fb:call") {
    // Of the types handled directly here, this is the only one whose result can withhold the
    // acknowledgement.
    cancelled = handleFBCallNotification(ctx, *node);
  } else if (notifType == "picture") {
    handlePictureNotification(ctx, *node);
  } else if (notifType == "devices") {
    handleDeviceNotification(ctx, *node);
  } else if (notifType == "encrypt") {
    goJoined([self, ctx, node] { self->handleEncryptNotification(ctx, node); });
  } else if (notifType == "newsletter") {
    handleNewsletterNotification(ctx, *node);
  } else if (notifType == "account_sync") {
    goJoined([self, ctx, node] { self->handleAccountSyncNotification(ctx, node); });
  } else if (notifType == "fbid:devices") {
    handleFBDeviceNotification(ctx, *node);
  } else if (const RegisteredType* reg = registeredType(notifType)) {
    // The handler is copied under the lock and called after its release, so a slow handler does
    // not block registration and a handler may itself call SetNotificationHandler.
    NotificationTypeHandler h;
    {
      std::lock_guard l(notifTypesMu_);
      if (auto it = notifTypes_.find(notifType); it != notifTypes_.end()) h = it->second;
    }
    if (!h) {
      Log->Debugf("No handler registered for %s notification", notifType);
    } else if (reg->runs == Runs::NewTask || (reg->runs == Runs::HereIfSync && !SynchronousAck)) {
      goJoined([self, h, ctx, node] { (void)h(ctx, node); });  // handlers may hold the client plainly
    } else {
      bool failed = h(ctx, node);
      // If a "w:gp2" handler returns true, cancelled becomes true; if a "privacy_token" handler
      // does, the answer is dropped and the stanza is acknowledged as usual.
      if (reg->mayWithhold) cancelled = failed;
    }
  } else {
    Log->Debugf("Unhandled notification with type %s", notifType);
  }
  done(cancelled);
}

// Each child becomes an event of its own, so a child with bad attributes is skipped without losing
// its siblings.
void Client::handlePictureNotification(const Context&, const Node& node) {
  TimePoint ts = node.AttrGetter().OptionalUnixTime("t");
  for (const Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    auto evt = std::make_shared<events::Picture>();
    evt->Timestamp = ts;
    evt->JID = ag.jid("jid");
    evt->Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt->Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      // The id is read only for "add" and "set". A missing one then counts as an error at the
      // check below, while "delete" passes without it.
      evt->PictureID = ag.string("id");
    } else {
      continue;
    }
    // The getter collects errors instead of stopping, so this one check after the last read covers
    // all the attributes above.
    if (!ag.ok()) {
      Log->Debugf("Ignoring picture change notification with unexpected attributes: %v", ag.error());
      continue;
    }
    (void)dispatchEvent(evt);
  }
}

bool Client::handleFBCallNotification(const Context&, const Node& node) {
  auto [callEvent, found] = node.GetOptionalChildByTag({"call_event"});
  if (!found) {
    Log->Debugf("Got fb:call notification without call_event: %s", logText(node));
    return false;
  }
  // Two getters, because the id and the sender stand on the outer stanza and the call's details on
  // its call_event child.
  auto ag = node.AttrGetter();
  auto cag = callEvent->AttrGetter();
  auto evt = std::make_shared<events::FBCallEvent>();
  evt->ID = ag.string("id");
  evt->From = ag.jid("from");
  evt->Chat = cag.jid("jid");
  evt->Actor = cag.jid("event_actor_id");
  evt->Timestamp = cag.UnixMilli("event_time");
  evt->CallType = cag.string("call_type");
  evt->EventType = cag.string("event_type");
  // The attribute counts seconds, so 90 becomes a minute and a half; the conversion saturates, so
  // a huge value cannot overflow.
  evt->Duration = saturatingDuration(cag.OptionalInt("duration"), kSecond);
  evt->ParentID = cag.OptionalString("parent_id");
  evt->ServerInfoData = cag.OptionalString("server_info_data");
  // The event owns a copy of the child, so listeners may keep it after the stanza is released.
  evt->Data = std::make_shared<const Node>(*callEvent);
  // An event is sent only if both getters are free of errors, and the dispatch result then decides
  // the acknowledgement. A stanza that fails to parse returns false and is acknowledged.
  if (ag.ok() && cag.ok()) return dispatchEvent(evt);
  auto text = [](const AttrUtility& u) { return u.ok() ? std::string("<nil>") : u.error().message(); };
  Log->Warnf("Failed to parse fb:call notification: %s %s", text(ag), text(cag));
  return false;
}

void Client::handleAccountSyncNotification(const Context& ctx, const NodeRef& node) {
  for (const Node& child : node->GetChildren()) {
    if (child.Tag == "devices") {
      // The devices child does not carry the sender, so it is taken from the enclosing stanza.
      handleOwnDevicesNotification(ctx, child, node->AttrGetter().jid("from"));
    } else if (child.Tag == "picture") {
      auto evt = std::make_shared<events::Picture>();
      // The event names the account itself, without a device part, and says only that the picture
      // changed: neither PictureID nor Remove is set.
      evt->JID = store::GetJID(Store.get()).ToNonAD();
      evt->Timestamp = node->AttrGetter().OptionalUnixTime("t");
      (void)dispatchEvent(evt);
    } else if (child.Tag == "privacy") {
      handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      Log->Debugf("Unhandled account sync item %s", child.Tag);
    }
  }
}

void Client::handleBlocklist(const Context&, const Node& node) {
  auto ag = node.AttrGetter();
  auto evt = std::make_shared<events::Blocklist>();
  evt->Action = events::BlocklistAction(ag.OptionalString("action"));
  evt->DHash = ag.string("dhash");
  evt->PrevDHash = ag.OptionalString("prev_dhash");
  for (const Node& child : node.GetChildren()) {
    // A fresh getter for each child keeps one child's error from spoiling the next. Of three
    // entries with one lacking its jid, two reach the event.
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.jid("jid");
    change.Action = events::BlocklistChangeAction(cag.string("action"));
    if (!cag.ok()) {
      Log->Warnf("Unexpected data in blocklist event child %s: %v", logText(child), cag.error());
      continue;
    }
    evt->Changes.push_back(std::move(change));
  }
  (void)dispatchEvent(evt);
}

void Client::handleStatusNotification(const Context&, const Node& node) {
  auto [set, found] = node.GetOptionalChildByTag({"set"});
  if (!found) {
    Log->Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  // Node content can be of several kinds; only raw bytes are taken as the text.
  const auto* blob = std::get_if<Blob>(&set->Content);
  if (!blob) {
    Log->Warnf("Set status notification has unexpected content (%s)", kindName(set->Content));
    return;
  }
  auto ag = node.AttrGetter();
  auto evt = std::make_shared<events::UserAbout>();
  evt->JID = ag.OptionalJIDOrEmpty("from");
  // The bytes carry no terminator, so the length is passed along; an empty blob gives an empty
  // text.
  evt->Status = std::string(reinterpret_cast<const char*>(blob->data()), blob->size());
  evt->Timestamp = ag.OptionalUnixTime("t");
  (void)dispatchEvent(evt);
}

}  // namespace tandri
