// Channel (newsletter) records. NewsletterMetadata arrives as the server's JSON, so its JSON names
// are a wire format; NewsletterMessage is built from "message" elements of live updates.
#pragma once

#include "common/error.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/textkind.hpp"
#include "tandri/types/user.hpp"
#include "tandri/util/clock.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace WAWebProtobufsE2E {
class Message;
}

namespace tandri {

// Decoding from text stores these four in lower case.
using NewsletterState = TextKind<struct NewsletterStateTag>;
using NewsletterVerificationState = TextKind<struct NewsletterVerificationStateTag>;
using NewsletterMuteState = TextKind<struct NewsletterMuteStateTag>;
using NewsletterRole = TextKind<struct NewsletterRoleTag>;
// Stored as received.
using NewsletterReactionsMode = TextKind<struct NewsletterReactionsModeTag>;

struct WrappedNewsletterState {
  NewsletterState Type;  // "type"
};

struct NewsletterText {
  std::string Text;         // "text"
  std::string ID;           // "id"
  TimePoint UpdateTime{};   // "update_time", Unix microseconds in a string
};

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;  // "value"
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;  // "reaction_codes"
};

struct NewsletterThreadMetadata {
  TimePoint CreationTime{};                             // "creation_time", Unix seconds in a string
  std::string InviteCode;                               // "invite"
  NewsletterText Name;                                  // "name"
  NewsletterText Description;                           // "description"
  int64_t SubscriberCount = 0;                          // "subscribers_count", a number in a string
  NewsletterVerificationState VerificationState;        // "verification"
  std::shared_ptr<const ProfilePictureInfo> Picture;    // "picture"
  ProfilePictureInfo Preview;                           // "preview"
  NewsletterSettings Settings;                          // "settings"
};

struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;  // "mute"
  NewsletterRole Role;       // "role"
};

struct NewsletterMetadata {
  JID ID;                                                   // "id", the address text
  WrappedNewsletterState State;                             // "state"
  NewsletterThreadMetadata ThreadMeta;                      // "thread_metadata"
  std::shared_ptr<const NewsletterViewerMetadata> ViewerMeta;  // "viewer_metadata"
};

struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  TimePoint Timestamp{};
  int64_t ViewsCount = 0;
  int64_t ForwardsCount = 0;
  std::optional<std::map<std::string, int64_t>> ReactionCounts;  // absent without a "reactions" child
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
};

[[nodiscard]] pv::Result<NewsletterMetadata> parseNewsletterMetadata(std::string_view json);

}  // namespace tandri
