// The description of an outgoing app-state patch, and the ready-made builders for mute, archive
// and read marks. Every mutation a description yields is a SET.
#pragma once

#include "tandri/proto/waCommon/WACommon.pb.h"
#include "tandri/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "tandri/types/jid.hpp"
#include "tandri/types/patch_name.hpp"
#include "tandri/util/clock.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tandri::appstate {

struct MutationInfo {
  std::vector<std::string> Index;  // first element names the action, the rest its target
  int32_t Version = 0;             // the action's schema version
  WAWebProtobufSyncAction::SyncActionValue Value;
};

struct PatchInfo {
  TimePoint Timestamp{};  // zero: now, filled in by EncodePatch
  WAPatchName Type;
  std::vector<MutationInfo> Mutations;
};

// The compact JSON of an index with a standard encoder's default escaping ("<", ">", "&", U+2028
// and U+2029 as \u escapes): the bytes every device MACs.
std::string indexJSON(const std::vector<std::string>& index);

// `now` replaces a zero last-message time.
WAWebProtobufSyncAction::SyncActionMessageRange newMessageRange(TimePoint lastMessageTime,
                                                                const std::optional<WACommon::MessageKey>& lastMessageKey,
                                                                TimePoint now);

PatchInfo BuildMuteAbs(const JID& target, bool mute, std::optional<int64_t> muteEndTimestamp);
PatchInfo BuildArchive(const JID& target, bool archive, TimePoint lastMessageTime,
                       const std::optional<WACommon::MessageKey>& lastMessageKey, TimePoint now);
PatchInfo BuildMarkChatAsRead(const JID& target, bool read, TimePoint lastMessageTime,
                              const std::optional<WACommon::MessageKey>& lastMessageKey, TimePoint now);

}  // namespace tandri::appstate
