// The ready-made patch descriptions for mute, archive and read marks; see patch_info.hpp.
#include "tandri/appstate/patch_info.hpp"

#include <chrono>

namespace tandri::appstate {

namespace {

// Whole seconds since the epoch; the cast drops the fraction, so 12.9 s after it gives 12.
int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

WAWebProtobufSyncAction::SyncActionMessageRange newMessageRange(TimePoint lastMessageTime,
                                                                const std::optional<WACommon::MessageKey>& lastMessageKey,
                                                                TimePoint now) {
  // A default-constructed time stands for "not known" and is replaced by `now`. This has to come
  // before both uses below, so that the range and its message carry the same second.
  if (lastMessageTime == TimePoint{}) lastMessageTime = now;
  WAWebProtobufSyncAction::SyncActionMessageRange range;
  range.set_lastmessagetimestamp(unixSeconds(lastMessageTime));
  // Without a key the range holds a timestamp and no message entry.
  if (lastMessageKey) {
    auto* msg = range.add_messages();
    *msg->mutable_key() = *lastMessageKey;
    msg->set_timestamp(unixSeconds(lastMessageTime));
  }
  return range;
}

PatchInfo BuildMuteAbs(const JID& target, bool mute, std::optional<int64_t> muteEndTimestamp) {
  MutationInfo m{{"mute", target.toString()}, 2, {}};
  auto* action = m.Value.mutable_muteaction();
  action->set_muted(mute);
  // A given end time is written whatever `mute` says. Unmuting without one leaves the field unset,
  // and muting without one takes the -1 below.
  if (muteEndTimestamp) {
    action->set_muteendtimestamp(*muteEndTimestamp);
  } else if (mute) {
    action->set_muteendtimestamp(-1);  // muted for ever
  }
  return {TimePoint{}, WAPatchRegularHigh, {std::move(m)}};
}

PatchInfo BuildArchive(const JID& target, bool archive, TimePoint lastMessageTime,
                       const std::optional<WACommon::MessageKey>& lastMessageKey, TimePoint now) {
  MutationInfo m{{"archive", target.toString()}, 3, {}};
  auto* action = m.Value.mutable_archivechataction();
  action->set_archived(archive);
  *action->mutable_messagerange() = newMessageRange(lastMessageTime, lastMessageKey, now);
  PatchInfo info{TimePoint{}, WAPatchRegularLow, {std::move(m)}};
  // The unpin travels as a second mutation of the same patch, with its own index and version.
  // Unarchiving yields one mutation and doesn't bring an earlier pin back.
  if (archive) {  // an archived chat is never pinned
    MutationInfo unpin{{"pin_v1", target.toString()}, 5, {}};
    unpin.Value.mutable_pinaction()->set_pinned(false);
    info.Mutations.push_back(std::move(unpin));
  }
  return info;
}

PatchInfo BuildMarkChatAsRead(const JID& target, bool read, TimePoint lastMessageTime,
                              const std::optional<WACommon::MessageKey>& lastMessageKey, TimePoint now) {
  MutationInfo m{{"markChatAsRead", target.toString()}, 3, {}};
  auto* action = m.Value.mutable_markchatasreadaction();
  // The same action and index serve both directions: `read` false marks the chat unread, with the
  // range built the same way.
  action->set_read(read);
  *action->mutable_messagerange() = newMessageRange(lastMessageTime, lastMessageKey, now);
  return {TimePoint{}, WAPatchRegularLow, {std::move(m)}};
}

}  // namespace tandri::appstate
