// App-state changes made on another device as records: archive, mute and read marks become
// "chatstate", address-book entries "name" (contact form), deletions for oneself a "delete_me"
// message. A record that cannot be stored fails the handler; the protocol client then offers
// the same event again (its collection is already stored, so it would not come back otherwise).
#include "services/wa/convert.hpp"
#include "services/wa/receiver.hpp"
#include "tandri/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "tandri/types/events/events.hpp"

#include <chrono>

namespace pv::wa {

namespace ev = tandri::events;

namespace {

int64_t unixMillis(tandri::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

template <class E>
const E* withAction(const ev::Event& e) {
  const E* typed = e.as<E>();
  return typed && typed->Action ? typed : nullptr;
}

}  // namespace

std::optional<ChatStateEvent> chatStateEvent(const ev::Event& evt, tandri::TimePoint now) {
  ChatStateEvent r;
  const tandri::JID* chat = nullptr;
  tandri::TimePoint at{};
  if (const auto* read = withAction<ev::MarkChatAsRead>(evt)) {
    r.Read = read->Action->read();
    chat = &read->JID;
    at = read->Timestamp;
  } else if (const auto* mute = withAction<ev::Mute>(evt)) {
    const int64_t end = mute->Action->muteendtimestamp();
    const bool flag = mute->Action->muted();
    r.Muted = flag && (end <= 0 || end > unixMillis(now));
    if (flag && end > 0) r.MutedUntil = end;
    chat = &mute->JID;
    at = mute->Timestamp;
  } else if (const auto* archive = withAction<ev::Archive>(evt)) {
    r.Archived = archive->Action->archived();
    chat = &archive->JID;
    at = archive->Timestamp;
  } else {
    return std::nullopt;
  }
  if (chat->Server.empty() || chat->Server == tandri::BroadcastServer || chat->Server == tandri::NewsletterServer) {
    return std::nullopt;
  }
  r.JID = chat->ToNonAD().toString();
  if (at != tandri::TimePoint{}) r.At = unixMillis(at);
  return r;
}

bool Receiver::onAppState(const ev::EventPtr& evt, const tandri::Context& ctx) {
  switch (evt->kind()) {
    case ev::Kind::MarkChatAsRead:
    case ev::Kind::Mute:
    case ev::Kind::Archive: {
      auto record = chatStateEvent(*evt, clock_.now());
      if (!record) return true;
      if (auto chat = tandri::ParseJID(record->JID)) record->ChatAlt = names_.alt(ctx, *chat);
      return push(toJson(*record));
    }
    case ev::Kind::Contact: {
      const auto* c = evt->as<ev::Contact>();
      if (!c->Action) return true;
      NameEvent name;
      name.JID = c->JID.ToNonAD().toString();
      name.Alt = names_.alt(ctx, c->JID);
      name.Contact = true;
      name.FirstName = c->Action->firstname();
      name.FullName = c->Action->fullname();
      return push(toJson(name));
    }
    case ev::Kind::DeleteForMe: {
      auto [m, keep] = deleteForMe(*evt->as<ev::DeleteForMe>());
      if (!keep) return true;
      names_.fillAlts(ctx, m, true);
      return push(toJson(MessageEvent{encode(m)}));
    }
    default:
      return true;
  }
}

}  // namespace pv::wa
