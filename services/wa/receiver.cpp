/*
 * Turns each received event into queue records, and the outcome into the bool by which the
 * protocol client acknowledges. The message and receipt paths convert the event, look up alternate
 * addresses and names, then push; a group change updates the group lookup before its records are
 * built; an undecryptable message is only logged. Pushing is the last step of these paths, so
 * after a false the whole event can be handled again from its start, lookups included.
 */
#include "services/wa/receiver.hpp"

#include "services/wa/convert.hpp"
#include "services/wa/media_store.hpp"
#include "tandri/recv_batch.hpp"
#include "tandri/types/events/events.hpp"

#include <algorithm>

namespace pv::wa {

namespace ev = tandri::events;

namespace {
// Built once on first use; the initialisation of a local static is thread-safe, which is needed
// because several tasks call handle at once.
const tandri::Context& bg() {
  static const tandri::Context c = tandri::Context::background();
  return c;
}
}  // namespace

Receiver::Receiver(tandri::sqldb::DB& db, Queue& q, Logger& log, Directory& dir, GroupLookup* groups,
                   std::function<void()> phoneSeen, tandri::Clock& clock, ReceiverSettings s)
    : db_(db),
      q_(q),
      log_(log),
      dir_(dir),
      groups_(groups),
      phoneSeen_(std::move(phoneSeen)),
      clock_(clock),
      settings_(s),
      names_(dir, groups, clock, s.groupWait) {}

bool Receiver::push(const pv::json::Value& record) { return q_.Push(record).has_value(); }

bool Receiver::handle(const ev::EventPtr& evt) {
  switch (evt->kind()) {
    case ev::Kind::Message:
      return onMessage(*evt->as<ev::Message>());
    case ev::Kind::UndecryptableMessage:
      onUndecryptable(*evt->as<ev::UndecryptableMessage>());
      return true;
    case ev::Kind::Receipt:
      return onReceipt(*evt->as<ev::Receipt>());
    case ev::Kind::PushName: {
      const auto* p = evt->as<ev::PushName>();
      return push(toJson(pushNameEvent(p->JID.ToNonAD().toString(), names_.alt(bg(), p->JID), p->NewPushName)));
    }
    case ev::Kind::Picture: {
      const auto* p = evt->as<ev::Picture>();
      return push(toJson(PictureEvent{p->JID.ToNonAD().toString(), p->Remove}));
    }
    case ev::Kind::JoinedGroup: {
      const auto* j = evt->as<ev::JoinedGroup>();
      // The lookup gets a shared copy of its own, so what it keeps does not depend on the event's
      // lifetime.
      if (groups_) groups_->remember(bg(), std::make_shared<const tandri::GroupInfo>(*j));
      return push(toJson(ChatEvent{j->JID.toString(), j->Name}));
    }
    case ev::Kind::GroupInfo:
      return onGroupInfo(*evt->as<ev::GroupInfo>());
    case ev::Kind::HistorySync:
      if (phoneSeen_) phoneSeen_();
      return onHistory(*evt->as<ev::HistorySync>()).has_value();
    // app-state changes of another device
    case ev::Kind::MarkChatAsRead:
    case ev::Kind::Mute:
    case ev::Kind::Archive:
    case ev::Kind::Contact:
    case ev::Kind::DeleteForMe:
      return onAppState(evt, bg());
    default:
      return true;
  }
}

bool Receiver::onMessage(const ev::Message& evt) {
  const auto& info = evt.Info;
  auto [m, keep] = convert(evt);
  // Stands before the keep check, so an own message from device 0 counts as a sign of the phone
  // even when it yields no record.
  if (info.IsFromMe && info.Sender.Device == 0 && phoneSeen_) phoneSeen_();
  if (!info.IsFromMe && (info.Sender.IsBot() || info.Chat.IsBot())) log_.Info("bot_message", botShape(evt, m, keep));
  if (!keep) return true;
  names_.fillAlts(bg(), m, true);
  // This false is no storage failure. It must come before the media row and the push, so that the
  // second handling does not store the message twice.
  if (tandri::ReceiveStanzaDeferred()) return false;  // handled again after its batch, where it may wait
  if (m.media) {
    // The media row goes in before the record, so whoever reads the record from the queue can
    // already find its media.
    if (auto st = saveMedia(db_, m); !st) {
      log_.Warn("media_store_failed", {{"error", safeErr(st.error())}});
      return false;
    }
  }
  return push(toJson(MessageEvent{encode(m)}));
}

bool Receiver::onReceipt(const ev::Receipt& r) {
  std::string kind = receiptKind(r.Type.value);
  if (kind.empty()) return true;
  if (kind == "read_self" && r.Sender.Device == 0 && phoneSeen_) phoneSeen_();
  std::string alt, name;
  if (r.IsGroup && kind != "read_self") {
    alt = names_.alt(bg(), r.Sender);
    // The lookup's address wins over the one the receipt carries. The name is then tried under the
    // sender and, failing that, under the alternate address, since it may be known under only one
    // of them.
    if (alt.empty()) alt = receiptSenderAlt(r);
    name = names_.name(bg(), r.Sender);
    if (name.empty() && !alt.empty())
      if (auto a = tandri::ParseJID(alt)) name = names_.name(bg(), *a);
  }
  auto record = receiptEvent(r, alt, name);
  if (!record) return true;
  if (!r.IsGroup) record->ChatAlt = names_.alt(bg(), r.Chat);
  return push(toJson(*record));
}

bool Receiver::onGroupInfo(const ev::GroupInfo& g) {
  selfIDs self = dir_.self();
  if (groups_) {
    groups_->apply(g, self);
    // Joins, leaves or a new participant version mark the group stale after the change is applied;
    // a promotion that comes without a version does not.
    if (!g.Join.empty() || !g.Leave.empty() || !g.ParticipantVersionID.empty()) groups_->markStale(g.JID);
  }
  // The chat and group records of one change are stored together, so a redelivered change
  // does not repeat the first of them.
  std::vector<pv::json::Value> records;
  if (g.Name) records.push_back(toJson(ChatEvent{g.JID.toString(), g.Name->Name}));
  if (auto record = groupChange(g, self)) records.push_back(toJson(*record));
  // A rename that also changes the topic gives two records and one commit; a change that gives
  // none succeeds without touching the queue.
  return records.empty() || q_.PushAll(records).has_value();
}

void Receiver::onUndecryptable(const ev::UndecryptableMessage& u) {
  Fields f{{"unavailable", u.UnavailableType.value}, {"server", u.Info.Sender.Server}};
  if (u.Info.Sender.IsBot()) {
    for (auto& [k, v] : botDiag(bg(), dir_, u.Info)) {
      const auto& key = k;  // clang 14 lets no lambda name a structured binding
      // A diagnostic field replaces a field of the same key, so if botDiag returns "server", its
      // value takes the place of the one set above and the log line has no duplicate keys.
      auto same = std::find_if(f.begin(), f.end(), [&](const auto& kv) { return kv.first == key; });
      if (same != f.end()) {
        same->second = std::move(v);
      } else {
        f.emplace_back(k, std::move(v));
      }
    }
  }
  log_.Warn("undecryptable_message", f);
}

}  // namespace pv::wa
