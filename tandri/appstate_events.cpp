// App-state mutations turned into their effect on the device (chat settings, contact names, the
// push name, bot root secrets, the NCT salt) and into the client's events, and the dispatch of
// those events once the sync lock is released.
//
// Index layout (element 0 names the kind; "1"/"0" are true/false):
//   mute|pin_v1|archive|markChatAsRead|userStatusMute, chat
//   contact, address                      (a REMOVE clears both names)
//   clearChat, chat, _, deleteMedia       deleteChat, chat, deleteMedia
//   (these chat kinds need only element 0: without element 1 the chat is the empty address)
//   star|deleteMessageForMe, chat, message id, fromMe, sender ("0": none)
//   setting_pushName | setting_unarchiveChats
//   label_edit, label    label_jid, label, chat    label_message, label, chat, message id, ...
//   wasa_root_secret, bot                  nct_salt_sync (alone)
// A store write that fails is logged and the event still produced: one bad write must not stop
// the sync. An index shorter than its kind needs, or of an unknown kind, yields nothing.
//
// Dispatch rule: the collection's new state is stored before its events go out, so a fetch never
// delivers them again. An event whose handler reports failure is therefore offered again, after
// a pause that doubles up to a cap, until a handler takes it (later events wait behind it, so the
// order holds) or the client is gone. A handler that cannot store a record thus delays the events
// instead of losing them; across a stop the device's pending store keeps them (appstate_pending.cpp).
#include "tandri/client.hpp"

#include "tandri/cstoken.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/timer.hpp"
#include "tandri/util/unix_time.hpp"

#include <algorithm>

namespace tandri {

namespace {

using appstate::Mutation;
namespace sa = WAWebProtobufSyncAction;

JID jidOrEmpty(const std::string& text) {
  auto parsed = ParseJID(text);
  return parsed ? *parsed : JID{};
}

// SyncActionValue.timestamp is Unix milliseconds; absent: Unix 0.
TimePoint actionTime(const Mutation& m) {
  if (!m.Action || !m.Action->has_timestamp()) return TimePoint{};
  return unixTime(m.Action->timestamp(), kMillisecond);
}

// The named member of the action as a shared record, null when absent.
template <class T>
events::Ref<T> member(const Mutation& m, bool (sa::SyncActionValue::*has)() const,
                      const T& (sa::SyncActionValue::*get)() const) {
  if (!m.Action || !((*m.Action).*has)()) return nullptr;
  return std::make_shared<const T>(((*m.Action).*get)());
}

template <class E, class A>
std::shared_ptr<E> chatEvent(const JID& chat, const Mutation& m, bool fullSync, events::Ref<A> action) {
  auto e = std::make_shared<E>();
  e->JID = chat;
  e->Timestamp = actionTime(m);
  e->Action = std::move(action);
  e->FromFullSync = fullSync;
  return e;
}

template <class E, class A>
std::shared_ptr<E> messageEvent(const JID& chat, const Mutation& m, bool fullSync, events::Ref<A> action) {
  auto e = std::make_shared<E>();
  e->ChatJID = chat;
  e->SenderJID = m.Index[4] == "0" ? JID{} : jidOrEmpty(m.Index[4]);
  e->IsFromMe = m.Index[3] == "1";
  e->MessageID = m.Index[2];
  e->Timestamp = actionTime(m);
  e->Action = std::move(action);
  e->FromFullSync = fullSync;
  return e;
}

template <class E, class A>
std::shared_ptr<E> settingEvent(const Mutation& m, bool fullSync, events::Ref<A> action) {
  auto e = std::make_shared<E>();
  e->Timestamp = actionTime(m);
  e->Action = std::move(action);
  e->FromFullSync = fullSync;
  return e;
}

// The per-mutation record "Received app state mutation". Its level is trace, raised to debug by
// AppStateDebugLogs. The module's Logger has neither a trace level nor structured fields, so
// without the option the record is not written at all (as a trace record is not written by a
// logger that is not at trace level), and with it it is one debug line on the client's logger,
// the fields as key=value pairs in a fixed order. The action record belongs to trace level only
// and is therefore never written.
void logMutation(Client& cli, const WAPatchName& name, const Mutation& m) {
  if (!cli.AppState.AppStateDebugLogs || !cli.Log->enabled(Logger::Level::Debug)) return;
  cli.Log->Debugf("Received app state mutation patch_name=%s patch_version=%d operation=%s version=%d index=%s "
                  "index_mac=%x value_mac=%x",
                  name.str(), m.PatchVersion, appstate::SyncdMutation::SyncdOperation_Name(m.Operation), m.Version,
                  appstate::indexJSON(m.Index), pv::ByteView(m.IndexMAC), pv::ByteView(m.ValueMAC));
}

// Among the ACTIVE entries the greatest epoch; the earlier entry on a tie. Empty: none active.
std::string activeRootSecret(const sa::WASARootSecretAction& a) {
  const sa::WASARootSecretAction::RootSecretEntry* best = nullptr;
  for (const auto& e : a.secrets()) {
    if (e.status() != 1) continue;
    if (!best || e.epoch() > best->epoch()) best = &e;
  }
  return best ? best->id() : std::string();
}

}  // namespace

std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> filterContacts(std::vector<Mutation> mutations) {
  std::vector<store::ContactEntry> contacts;
  std::vector<Mutation> rest;
  rest.reserve(mutations.size());
  for (auto& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry c{jidOrEmpty(m.Index[1]), {}, {}};
      if (m.Action && m.Action->has_contactaction()) {
        c.FirstName = m.Action->contactaction().firstname();
        c.FullName = m.Action->contactaction().fullname();
      }
      contacts.push_back(std::move(c));
    } else {
      rest.push_back(std::move(m));
    }
  }
  return {std::move(rest), std::move(contacts)};
}

pv::Status collectEventsToDispatch(Client& cli, const Context& ctx, const WAPatchName& name,
                                   const std::vector<Mutation>& mutations, bool fullSync,
                                   std::vector<events::EventPtr>* out) {
  const std::vector<Mutation>* walk = &mutations;
  std::vector<Mutation> rest;
  if (name == WAPatchCriticalUnblockLow && fullSync && !cli.AppState.EmitAppStateEventsOnFullSync) {
    std::vector<store::ContactEntry> contacts;
    std::tie(rest, contacts) = filterContacts(mutations);
    cli.Log->Debugf("Mass inserting app state snapshot with %d contacts into the store", contacts.size());
    if (auto st = cli.Store->Contacts->PutAllContactNames(ctx, std::move(contacts)); !st) {
      return pv::fail(pv::errorf("failed to update contact store with data from snapshot: %v", st.error()));
    }
    walk = &rest;
  }
  for (const auto& m : *walk) {
    if (out && m.Operation == appstate::SyncdMutation::SET) {
      auto generic = std::make_shared<events::AppState>();
      generic->Index = m.Index;
      if (m.Action) generic->SyncActionValue = std::make_shared<const sa::SyncActionValue>(*m.Action);
      out->push_back(std::move(generic));
    }
    auto evt = dispatchAppState(cli, ctx, name, m, fullSync);
    if (out && evt) out->push_back(std::move(evt));
  }
  return {};
}

events::EventPtr dispatchAppState(Client& cli, const Context& ctx, const WAPatchName& name, const Mutation& m,
                                  bool fullSync) {
  logMutation(cli, name, m);
  const auto& idx = m.Index;
  const bool set = m.Operation == appstate::SyncdMutation::SET;
  if (idx.size() == 1 && idx[0] == "nct_salt_sync") {
    pv::Status st;
    if (set) {
      const std::string salt = m.Action && m.Action->has_nctsaltsyncaction() ? m.Action->nctsaltsyncaction().salt() : "";
      st = storeNCTSalt(cli, ctx, pv::view(salt));
    } else if (m.Operation == appstate::SyncdMutation::REMOVE) {
      st = clearNCTSalt(cli, ctx);
    }
    if (!st) cli.Log->Warnf("Failed to update NCT salt from app state mutation: %v", st.error());
    return nullptr;
  }
  if (idx.empty()) return nullptr;
  const std::string& kind = idx[0];
  if (!set && kind != "contact") return nullptr;
  const JID chat = idx.size() >= 2 ? jidOrEmpty(idx[1]) : JID{};
  const auto& st = cli.Store;
  pv::Status stored;
  events::EventPtr evt;
  using V = sa::SyncActionValue;

  if (kind == "mute") {
    auto action = member(m, &V::has_muteaction, &V::muteaction);
    if (st->ChatSettings) {
      TimePoint end{};
      if (action && action->muted()) {
        end = action->muteendtimestamp() < 0 ? store::MutedForever()
                                             : unixTime(action->muteendtimestamp(), kMillisecond);
      }
      stored = st->ChatSettings->PutMutedUntil(ctx, chat, end);
    }
    evt = chatEvent<events::Mute>(chat, m, fullSync, action);
  } else if (kind == "pin_v1") {
    auto action = member(m, &V::has_pinaction, &V::pinaction);
    if (st->ChatSettings) stored = st->ChatSettings->PutPinned(ctx, chat, action && action->pinned());
    evt = chatEvent<events::Pin>(chat, m, fullSync, action);
  } else if (kind == "archive") {
    auto action = member(m, &V::has_archivechataction, &V::archivechataction);
    if (st->ChatSettings) stored = st->ChatSettings->PutArchived(ctx, chat, action && action->archived());
    evt = chatEvent<events::Archive>(chat, m, fullSync, action);
  } else if (kind == "contact") {
    auto action = set ? member(m, &V::has_contactaction, &V::contactaction) : nullptr;
    if (st->Contacts) {
      stored = st->Contacts->PutContactName(ctx, chat, action ? action->firstname() : "", action ? action->fullname() : "");
    }
    evt = chatEvent<events::Contact>(chat, m, fullSync, action);
  } else if (kind == "clearChat") {
    auto e = chatEvent<events::ClearChat>(chat, m, fullSync, member(m, &V::has_clearchataction, &V::clearchataction));
    e->DeleteMedia = idx.size() > 3 && idx[3] == "1";
    evt = e;
  } else if (kind == "deleteChat") {
    auto e = chatEvent<events::DeleteChat>(chat, m, fullSync, member(m, &V::has_deletechataction, &V::deletechataction));
    e->DeleteMedia = idx.size() > 2 && idx[2] == "1";
    evt = e;
  } else if (kind == "star" && idx.size() >= 5) {
    evt = messageEvent<events::Star>(chat, m, fullSync, member(m, &V::has_staraction, &V::staraction));
  } else if (kind == "deleteMessageForMe" && idx.size() >= 5) {
    evt = messageEvent<events::DeleteForMe>(chat, m, fullSync,
                                            member(m, &V::has_deletemessageformeaction, &V::deletemessageformeaction));
  } else if (kind == "markChatAsRead") {
    evt = chatEvent<events::MarkChatAsRead>(chat, m, fullSync,
                                            member(m, &V::has_markchatasreadaction, &V::markchatasreadaction));
  } else if (kind == "userStatusMute") {
    evt = chatEvent<events::UserStatusMute>(chat, m, fullSync,
                                            member(m, &V::has_userstatusmuteaction, &V::userstatusmuteaction));
  } else if (kind == "setting_pushName") {
    auto action = member(m, &V::has_pushnamesetting, &V::pushnamesetting);
    st->PushName = action ? action->name() : "";
    if (auto saved = st->Save(ctx); !saved) {
      cli.Log->Errorf("Failed to save device store after updating push name: %v", saved.error());
    }
    evt = settingEvent<events::PushNameSetting>(m, fullSync, action);
  } else if (kind == "setting_unarchiveChats") {
    evt = settingEvent<events::UnarchiveChatsSetting>(m, fullSync,
                                                      member(m, &V::has_unarchivechatssetting, &V::unarchivechatssetting));
  } else if (kind == "label_edit" && idx.size() >= 2) {
    auto e = std::make_shared<events::LabelEdit>();
    e->Timestamp = actionTime(m);
    e->LabelID = idx[1];
    e->Action = member(m, &V::has_labeleditaction, &V::labeleditaction);
    e->FromFullSync = fullSync;
    evt = e;
  } else if (kind == "label_jid" && idx.size() >= 3) {
    auto e = std::make_shared<events::LabelAssociationChat>();
    e->JID = jidOrEmpty(idx[2]);
    e->Timestamp = actionTime(m);
    e->LabelID = idx[1];
    e->Action = member(m, &V::has_labelassociationaction, &V::labelassociationaction);
    e->FromFullSync = fullSync;
    evt = e;
  } else if (kind == "label_message" && idx.size() >= 6) {
    auto e = std::make_shared<events::LabelAssociationMessage>();
    e->JID = jidOrEmpty(idx[2]);
    e->Timestamp = actionTime(m);
    e->LabelID = idx[1];
    e->MessageID = idx[3];
    e->Action = member(m, &V::has_labelassociationaction, &V::labelassociationaction);
    e->FromFullSync = fullSync;
    evt = e;
  } else if (kind == "wasa_root_secret" && idx.size() >= 2) {
    const JID bot = jidOrEmpty(idx[1]);
    sa::WASARootSecretAction action;
    if (m.Action && m.Action->has_wasarootsecretaction()) action = m.Action->wasarootsecretaction();
    std::vector<store::MessageSecretInsert> inserts;
    std::string ids = "[";
    for (const auto& e : action.secrets()) {
      inserts.push_back({bot, st->LID, e.id(), pv::toBytes(e.rootsecret())});
      ids += (ids.size() > 1 ? " " : "") + e.id();
    }
    stored = st->MsgSecrets ? st->MsgSecrets->PutMessageSecrets(ctx, inserts) : pv::Status{};
    if (stored && st->ChatSettings) stored = st->ChatSettings->PutWASARootSecretID(ctx, bot, activeRootSecret(action));
    if (stored) cli.Log->Debugf("Stored WASA root secrets from app state ids=%s bot_jid=%s", ids + "]", bot.toString());
  }
  if (!stored) cli.Log->Errorf("Failed to update device store after app state mutation: %v", stored.error());
  return evt;
}

void dispatchAppStateEvents(const std::weak_ptr<Client>& weak, const std::vector<events::EventPtr>& evts,
                            const std::vector<int64_t>& pending) {
  for (const auto& e : evts) {
    for (Duration pause{};;) {
      auto cli = weak.lock();
      if (!cli) return;
      if (!cli->dispatchEvent(e)) break;  // a handler took it
      const auto& s = cli->settings();
      pause = pause == Duration{} ? s.appStateEventRetryPause : std::min(pause * 2, s.appStateEventRetryMaxPause);
      Timer t(cli->clock(), pause);  // armed before the line, so a test that saw the line can advance past it
      cli->Log->Warnf("Handler failed for app state event %s, offering it again in %d ms", events::kindName(e->kind()),
                      std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
      Context background = cli->BackgroundEventCtx;  // cancelled at process exit
      cli.reset();  // a waiting retry never keeps the client alive
      Select sel;
      sel.signal(t.signal());
      int stop = sel.done(background);
      if (sel.wait() == stop) return;
    }
  }
  auto cli = weak.lock();
  if (pending.empty() || !cli || !cli->Store->PendingAppState) return;
  if (auto st = cli->Store->PendingAppState->DeletePendingAppState(cli->BackgroundEventCtx, pending); !st) {
    // Their events come once more after the next start.
    cli->Log->Warnf("Failed to forget %d app state mutations whose events were taken: %v", pending.size(), st.error());
  }
}

}  // namespace tandri
