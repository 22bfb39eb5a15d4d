// Records of a group as the protocol layers know it: GroupInfo with its parts, its members, and
// the pieces that a group change carries. The group layer fills them; nothing here parses nodes.
#pragma once

#include "tandri/types/jid.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/textkind.hpp"
#include "tandri/util/clock.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tandri {

using GroupMemberAddMode = TextKind<struct GroupMemberAddModeTag>;
using GroupLinkChangeType = TextKind<struct GroupLinkChangeTypeTag>;
using GroupUnlinkReason = TextKind<struct GroupUnlinkReasonTag>;

// Used as a base by both GroupInfo and GroupLinkTarget, so a field added here appears in both.
// Field names must stay distinct across the bases of GroupInfo, or reading them directly on the
// info becomes ambiguous.
struct GroupName {
  std::string Name;
  TimePoint NameSetAt{};
  JID NameSetBy;
  JID NameSetByPN;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  TimePoint TopicSetAt{};
  JID TopicSetBy;
  JID TopicSetByPN;
  // Separate from Topic, so a removed topic can be told from one that is merely empty.
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};

// The flag and the timer are independent fields; nothing here keeps them in step.
struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};

struct GroupParticipantAddRequest {
  std::string Code;
  TimePoint Expiration{};
};

struct GroupParticipant {
  // Once a member is called JID, the plain name means that member inside the struct, so the type
  // is written with its namespace. GroupInfo and GroupLinkTarget do the same.
  tandri::JID JID;
  tandri::JID PhoneNumber;
  tandri::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int64_t Error = 0;
  // Null when there is no request. Copies of a participant share the one request, which is const
  // and cannot be changed through them.
  std::shared_ptr<const GroupParticipantAddRequest> AddRequest;
};

// The parts are base records, so their fields are read directly on the info (info.Name).
struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  tandri::JID JID;
  tandri::JID OwnerJID;
  tandri::JID OwnerPN;
  tandri::AddressingMode AddressingMode;
  TimePoint GroupCreated{};
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  // Stored on its own and not derived from Participants, so code that edits the list has to update
  // the count itself.
  int64_t ParticipantCount = 0;
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

// Carries only the name part, the default-subgroup flag and the JID, not a full GroupInfo.
struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  tandri::JID JID;
};

// Type and UnlinkReason are built on different tags, which makes them distinct C++ types.
struct GroupLinkChange {
  GroupLinkChangeType Type;
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
};

}  // namespace tandri
