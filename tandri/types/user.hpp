// What the protocol layers learn about other users and the own account's settings: query answers,
// stored contact names, privacy settings and the status audience, the common part of call events
// and the passkey request of pairing.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/textkind.hpp"
#include "tandri/util/clock.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tandri {

struct UserInfo {
  std::shared_ptr<const tandri::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;
};

struct IsOnWhatsAppResponse {
  std::string Query;
  tandri::JID JID;
  bool IsIn = false;
  tandri::JID PhoneNumber;
  std::shared_ptr<const tandri::VerifiedName> VerifiedName;
};

// JSON names: "url", "id", "type", "direct_path", "hash" (standard base64).
struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
  pv::Bytes Hash;
  bool operator==(const ProfilePictureInfo&) const = default;
};

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
};

struct BotListInfo {
  JID BotJID;
  std::string PersonaID;
};

using PrivacySettingType = TextKind<struct PrivacySettingTypeTag>;
inline const PrivacySettingType PrivacySettingTypeGroupAdd{"groupadd"};
inline const PrivacySettingType PrivacySettingTypeLastSeen{"last"};
inline const PrivacySettingType PrivacySettingTypeStatus{"status"};
inline const PrivacySettingType PrivacySettingTypeProfile{"profile"};
inline const PrivacySettingType PrivacySettingTypeReadReceipts{"readreceipts"};
inline const PrivacySettingType PrivacySettingTypeCallAdd{"calladd"};
inline const PrivacySettingType PrivacySettingTypeOnline{"online"};
inline const PrivacySettingType PrivacySettingTypeMessages{"messages"};
inline const PrivacySettingType PrivacySettingTypeDefense{"defense"};
inline const PrivacySettingType PrivacySettingTypeStickers{"stickers"};

using PrivacySetting = TextKind<struct PrivacySettingTag>;
inline const PrivacySetting PrivacySettingNone{"none"};

struct PrivacySettings {
  PrivacySetting GroupAdd;
  PrivacySetting LastSeen;
  PrivacySetting Status;
  PrivacySetting Profile;
  PrivacySetting ReadReceipts;
  PrivacySetting CallAdd;
  PrivacySetting Online;
  PrivacySetting Messages;
  PrivacySetting Defense;
  PrivacySetting Stickers;

  // The field that a category name stands for, or null for a name that is not a setting.
  PrivacySetting* field(std::string_view category);
};

using StatusPrivacyType = TextKind<struct StatusPrivacyTypeTag>;
inline const StatusPrivacyType StatusPrivacyTypeContacts{"contacts"};
inline const StatusPrivacyType StatusPrivacyTypeWhitelist{"whitelist"};
inline const StatusPrivacyType StatusPrivacyTypeBlacklist{"blacklist"};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

struct BasicCallMeta {
  JID From;
  TimePoint Timestamp{};
  JID CallCreator;
  JID CallCreatorAlt;
  std::string CallID;
  JID GroupJID;
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

struct AllowedCredential {
  pv::Bytes ID;
  std::string Type;
  std::vector<std::string> Transports;
};

// Decoded from the server's JSON; byte fields travel in URL-safe base64 without padding.
struct WebAuthnPublicKey {
  pv::Bytes Challenge;
  int64_t Timeout = 0;
  std::string RelyingPartID;
  std::vector<AllowedCredential> AllowCredentials;
  std::string UserVerification;
  std::map<std::string, std::string> Extensions;  // key -> the value's raw JSON text
};

[[nodiscard]] pv::Result<WebAuthnPublicKey> parseWebAuthnPublicKey(std::string_view json);
[[nodiscard]] pv::Result<ProfilePictureInfo> parseProfilePictureInfo(std::string_view json);

}  // namespace tandri
