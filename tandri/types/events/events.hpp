// The 73 event records that the protocol client hands to its event handlers.
//
// Records are plain data, built completely before dispatch and then shared read-only. A record
// that includes another (Receipt includes MessageSource, JoinedGroup includes GroupInfo) derives
// from it, so its fields are read directly on the event. Schema records are held by shared
// reference. One rename: the content of events::Message is `Msg`, because a C++ member cannot
// share its class's name.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/binary/node.hpp"
#include "tandri/types/events/event.hpp"
#include "tandri/types/group.hpp"
#include "tandri/types/jid.hpp"
#include "tandri/types/message.hpp"
#include "tandri/types/newsletter.hpp"
#include "tandri/types/patch_name.hpp"
#include "tandri/types/textkind.hpp"
#include "tandri/types/user.hpp"
#include "tandri/util/clock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace google::protobuf {
// The schema classes are only declared, because the records hold them through shared_ptr, which
// accepts an incomplete type. This spares users of this header the generated protobuf headers, but
// code that reads a schema record's fields must include the matching one.
class Message;
}
namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WACompanionReg {
class ClientPairingProps;
}
namespace WAMsgTransport {
class MessageTransport;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}
namespace WAWebProtobufSyncAction {
// SyncActionValue is the general record carried by AppState; the others are the typed actions that
// the app-state events further down carry.
class SyncActionValue;
class ContactAction;
class PushNameSetting;
class PinAction;
class StarAction;
class DeleteMessageForMeAction;
class MuteAction;
class ArchiveChatAction;
class MarkChatAsReadAction;
class ClearChatAction;
class DeleteChatAction;
class UnarchiveChatsSetting;
class UserStatusMuteAction;
class LabelEditAction;
class LabelAssociationAction;
}  // namespace WAWebProtobufSyncAction

namespace tandri {
class HistoryBlob;
}

namespace tandri::events {

// A shared pointer to const: several events can hold one record and none can change it through
// this pointer. A default-built Ref is null, so test it before use.
template <class T>
using Ref = std::shared_ptr<const T>;

using UnavailableType = TextKind<struct UnavailableTypeTag>;
using DecryptFailMode = TextKind<struct DecryptFailModeTag>;
using BlocklistAction = TextKind<struct BlocklistActionTag>;
using BlocklistChangeAction = TextKind<struct BlocklistChangeActionTag>;

// One entry of Blocklist::Changes. It has its own action type, distinct from the BlocklistAction
// of the event as a whole.
struct BlocklistChange {
  // The type is written with its namespace because the member takes the name JID inside this
  // struct. The same spelling is needed wherever a member and its type share a name.
  tandri::JID JID;
  BlocklistChangeAction Action;
};

// Held by MediaRetry through a Ref, so "no error" is a null pointer and not a Code of 0.
struct MediaRetryError {
  int64_t Code = 0;
};

// Embedded as `Mex` in the channel and account notices. NewsletterLiveUpdate is the exception: it
// has a time of its own and no operation name.
struct MexNotificationData {
  TimePoint Timestamp{};
  std::string OpName;
};

struct NewsletterMessageMeta {
  TimePoint EditTS{};
  TimePoint OriginalTS{};
};

// --- connection and account ----------------------------------------------------------------

struct Connected final : EventOf<Kind::Connected> {};
struct Disconnected final : EventOf<Kind::Disconnected> {};
struct KeepAliveTimeout final : EventOf<Kind::KeepAliveTimeout> {
  int64_t ErrorCount = 0;
  TimePoint LastSuccess{};
};
struct KeepAliveRestored final : EventOf<Kind::KeepAliveRestored> {};
struct StreamReplaced final : EventOf<Kind::StreamReplaced> {};
// Code is text here, unlike the integer codes of ConnectFailureReason and TempBanReason.
struct StreamError final : EventOf<Kind::StreamError> {
  std::string Code;
  Ref<Node> Raw;
};
struct ManualLoginReconnect final : EventOf<Kind::ManualLoginReconnect> {};
// OnConnect selects between the two logout texts in PermanentDisconnectDescription. Reason does
// not appear in either, so a handler that wants it must read it here.
struct LoggedOut final : EventOf<Kind::LoggedOut> {
  bool OnConnect = false;
  ConnectFailureReason Reason;
};
// The disconnect description uses Reason alone; Message and Raw have to be read from the event
// itself.
struct ConnectFailure final : EventOf<Kind::ConnectFailure> {
  ConnectFailureReason Reason;
  std::string Message;
  Ref<Node> Raw;
};
// Expire is a length of time, not a point in time, so a handler that wants the end of the ban must
// add it to a time of its own. Zero means no expiry is reported.
struct TemporaryBan final : EventOf<Kind::TemporaryBan> {
  TempBanReason Code;
  Duration Expire{};
  // "You've been temporarily banned: <code text>", with ". The ban expires in <duration>" when
  // Expire is set.
  std::string toString() const;
};
struct ClientOutdated final : EventOf<Kind::ClientOutdated> {};
struct CATRefreshError final : EventOf<Kind::CATRefreshError> {
  pv::Error Error;
};
struct OfflineSyncPreview final : EventOf<Kind::OfflineSyncPreview> {
  int64_t Total = 0, AppDataChanges = 0, Messages = 0, Notifications = 0, Receipts = 0;
};
struct OfflineSyncCompleted final : EventOf<Kind::OfflineSyncCompleted> {
  int64_t Count = 0;
};
struct QRScannedWithoutMultidevice final : EventOf<Kind::QRScannedWithoutMultidevice> {};

// --- pairing -------------------------------------------------------------------------------

struct QR final : EventOf<Kind::QR> {
  std::vector<std::string> Codes;
};
// What a successful and a failed pairing have in common. It is a plain base without a kind, so
// as<T>() cannot ask for it; ask for PairSuccess or PairError and read the fields there.
struct PairFields {
  tandri::JID ID;
  tandri::JID LID;
  std::string BusinessName;
  std::string Platform;
  Ref<WACompanionReg::ClientPairingProps> Props;
};
struct PairSuccess final : EventOf<Kind::PairSuccess>, PairFields {};
struct PairError final : EventOf<Kind::PairError>, PairFields {
  pv::Error Error;
};
struct PairPasskeyRequest final : EventOf<Kind::PairPasskeyRequest> {
  Ref<WebAuthnPublicKey> PublicKey;
};
struct PairPasskeyConfirmation final : EventOf<Kind::PairPasskeyConfirmation> {
  std::string Code;
  bool SkipHandoffUX = false;
};
struct PairPasskeyError final : EventOf<Kind::PairPasskeyError> {
  pv::Error Error;
  bool Continuation = false;
};
struct RotateADVSecret final : EventOf<Kind::RotateADVSecret> {
  std::string OldSecret, NewSecret;
};

// --- messages ------------------------------------------------------------------------------

struct Message final : EventOf<Kind::Message> {
  // For an edit parsed from a stored record, Info.ID is the ID of the message being edited, not
  // that of the record that brought the edit.
  MessageInfo Info;
  // The content after unwrapping (the protocol's `Message`); shares ownership with RawMessage.
  std::shared_ptr<WAWebProtobufsE2E::Message> Msg;
  // Separate flags and not one enum, so a message inside more than one wrapper can show all of
  // them.
  bool IsEphemeral = false, IsViewOnce = false, IsViewOnceV2 = false, IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false, IsLottieSticker = false, IsAudioSticker = false, IsGroupMentioned = false;
  bool IsBotForwarded = false, IsBotInvoke = false, IsEdit = false, IsSpoiler = false;
  // The same object that was passed to ParseWebMessage, so the stored record stays within reach
  // after an edit has replaced the ID and the content.
  Ref<WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  int64_t RetryCount = 0;
  Ref<NewsletterMessageMeta> NewsletterMeta;
  // The content exactly as decrypted.
  std::shared_ptr<WAWebProtobufsE2E::Message> RawMessage;

  // Recomputes Msg, the wrapper flags and Info.DeviceSentMeta from RawMessage (wrappers are
  // peeled in a fixed order, not by nesting). Call once, before dispatch.
  Message& unwrapRaw();
};

// The content of `msg` after unwrapping, as a Message event built from it would hold it.
std::shared_ptr<WAWebProtobufsE2E::Message> UnwrapMessage(std::shared_ptr<WAWebProtobufsE2E::Message> msg);

// Message is held by protobuf's base class, so a handler has to find out the concrete type before
// it can read typed fields. Transport, FBApplication and IGTransport are separate pointers, each
// null unless filled in.
struct FBMessage final : EventOf<Kind::FBMessage> {
  MessageInfo Info;
  // The decoded sub-protocol record (consumer or Armadillo application, or an Instagram payload).
  Ref<google::protobuf::Message> Message;
  int64_t RetryCount = 0;
  Ref<WAMsgTransport::MessageTransport> Transport;
  Ref<WAMsgApplication::MessageApplication> FBApplication;
  Ref<InstamadilloTransportPayload::TransportPayload> IGTransport;
};

// Carries the message's metadata but no content. IsUnavailable is a flag of its own beside the two
// text kinds.
struct UndecryptableMessage final : EventOf<Kind::UndecryptableMessage> {
  MessageInfo Info;
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};

// One receipt can cover several messages, hence the list of IDs. The fields of MessageSource are
// read directly on the event.
struct Receipt final : EventOf<Kind::Receipt>, MessageSource {
  std::vector<std::string> MessageIDs;
  TimePoint Timestamp{};
  ReceiptType Type;
  tandri::JID MessageSender;
};

struct HistorySync final : EventOf<Kind::HistorySync> {
  // With a Blob, the record without its conversations, which are read one at a time from the
  // blob (tandri/history_blob.hpp: forEachConversation reads either form).
  Ref<WAWebProtobufsHistorySync::HistorySync> Data;
  Ref<WAWebProtobufsE2E::HistorySyncNotification> Notification;
  // When this is set, do not loop over the conversations in Data, which leaves them out;
  // forEachConversation handles both forms.
  Ref<tandri::HistoryBlob> Blob;
};

// The result is still encrypted: Ciphertext and IV are handed on as they are, for the handler to
// decrypt. Check Error first. MessageID, ChatID, SenderID and FromMe tell which message it belongs
// to.
struct MediaRetry final : EventOf<Kind::MediaRetry> {
  pv::Bytes Ciphertext;
  pv::Bytes IV;
  Ref<MediaRetryError> Error;
  TimePoint Timestamp{};
  std::string MessageID;
  tandri::JID ChatID;
  tandri::JID SenderID;
  bool FromMe = false;
};

// --- presence, profile and privacy ---------------------------------------------------------

struct Presence final : EventOf<Kind::Presence> {
  tandri::JID From;
  bool Unavailable = false;
  TimePoint LastSeen{};
};
struct ChatPresence final : EventOf<Kind::ChatPresence>, MessageSource {
  // Without the namespace, the name would mean this event struct and not the state type.
  tandri::ChatPresence State;
  ChatPresenceMedia Media;
};
struct Picture final : EventOf<Kind::Picture> {
  tandri::JID JID;
  tandri::JID Author;
  TimePoint Timestamp{};
  bool Remove = false;
  std::string PictureID;
};
struct UserAbout final : EventOf<Kind::UserAbout> {
  tandri::JID JID;
  std::string Status;
  TimePoint Timestamp{};
};
struct IdentityChange final : EventOf<Kind::IdentityChange> {
  tandri::JID JID;
  TimePoint Timestamp{};
  bool Implicit = false;
};
// Message is the metadata (MessageInfo) of a message, not its content, and may be null. The old
// and new names travel together, so a handler can compare them without a lookup.
struct PushName final : EventOf<Kind::PushName> {
  tandri::JID JID;
  tandri::JID JIDAlt;
  Ref<MessageInfo> Message;
  std::string OldPushName, NewPushName;
};
struct BusinessName final : EventOf<Kind::BusinessName> {
  tandri::JID JID;
  Ref<MessageInfo> Message;
  std::string OldBusinessName, NewBusinessName;
};
struct Blocklist final : EventOf<Kind::Blocklist> {
  BlocklistAction Action;
  std::string DHash, PrevDHash;
  std::vector<BlocklistChange> Changes;
};
// NewSettings holds the settings as a whole, and the flags tell which of them changed. More than
// one flag can be set in a single event.
struct PrivacySettings final : EventOf<Kind::PrivacySettings> {
  tandri::PrivacySettings NewSettings;
  bool GroupAddChanged = false, LastSeenChanged = false, StatusChanged = false, ProfileChanged = false;
  bool ReadReceiptsChanged = false, OnlineChanged = false, CallAddChanged = false, MessagesChanged = false;
  bool DefenseChanged = false, StickersChanged = false;
};

// --- groups --------------------------------------------------------------------------------

struct JoinedGroup final : EventOf<Kind::JoinedGroup>, tandri::GroupInfo {
  // The base of this event is the group record tandri::GroupInfo, not the change event
  // events::GroupInfo declared below.
  std::string Reason, Type, CreateKey;
  // Optional, so a missing sender can be told apart from an empty JID.
  std::optional<tandri::JID> Sender, SenderPN;
  std::string Notify;
};

// A group change; an absent optional field means the notification did not change it.
struct GroupInfo final : EventOf<Kind::GroupInfo> {
  tandri::JID JID;
  std::string Notify;
  std::optional<tandri::JID> Sender, SenderPN;
  TimePoint Timestamp{};
  // For these pointers, null is the "not changed" case. One event has room for several changes at
  // once, so test each field instead of stopping at the first one set.
  Ref<GroupName> Name;
  Ref<GroupTopic> Topic;
  Ref<GroupLocked> Locked;
  Ref<GroupAnnounce> Announce;
  Ref<GroupEphemeral> Ephemeral;
  Ref<GroupMembershipApprovalMode> MembershipApprovalMode;
  Ref<GroupDelete> Delete;
  // Link and Unlink have the same type; only the member that is set tells which of the two
  // happened.
  Ref<GroupLinkChange> Link;
  Ref<GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID, ParticipantVersionID, JoinReason;
  std::vector<tandri::JID> Join, Leave, Promote, Demote;
  // Two flags, because one could not express "no change": both false means the notification did
  // not touch suspension.
  bool Suspended = false, Unsuspended = false;
  // Changes that have no typed field above are kept as raw nodes, so a handler can still inspect
  // them.
  std::vector<Node> UnknownChanges;
};

// --- calls ---------------------------------------------------------------------------------

struct CallOffer final : EventOf<Kind::CallOffer>, BasicCallMeta, CallRemoteMeta {
  // Held by value, so the event owns its node and there is no null case, unlike the Raw pointers
  // of the connection events.
  Node Data;
};
struct CallAccept final : EventOf<Kind::CallAccept>, BasicCallMeta, CallRemoteMeta {
  Node Data;
};
struct CallPreAccept final : EventOf<Kind::CallPreAccept>, BasicCallMeta, CallRemoteMeta {
  Node Data;
};
struct CallTransport final : EventOf<Kind::CallTransport>, BasicCallMeta, CallRemoteMeta {
  Node Data;
};
// From here to CallReject the records have only BasicCallMeta; the fields of CallRemoteMeta exist
// on the four call events above.
struct CallOfferNotice final : EventOf<Kind::CallOfferNotice>, BasicCallMeta {
  std::string Media, Type;
  Node Data;
};
struct CallRelayLatency final : EventOf<Kind::CallRelayLatency>, BasicCallMeta {
  Node Data;
};
struct CallTerminate final : EventOf<Kind::CallTerminate>, BasicCallMeta {
  std::string Reason;
  Node Data;
};
struct CallReject final : EventOf<Kind::CallReject>, BasicCallMeta {
  Node Data;
};
struct UnknownCallEvent final : EventOf<Kind::UnknownCallEvent> {
  tandri::Node Node;
};
// Shares no base with the other call events and repeats the fields it needs. Its Data is a pointer
// that can be null, where theirs is a node held by value.
struct FBCallEvent final : EventOf<Kind::FBCallEvent> {
  std::string ID;
  tandri::JID From, Chat, Actor;
  TimePoint Timestamp{};
  std::string CallType, EventType;
  tandri::Duration Duration{};
  std::string ParentID, ServerInfoData;
  Ref<Node> Data;
};

// --- channels and account notices (JSON of "mex" notifications; see mex.hpp) --------------

struct NewsletterJoin final : EventOf<Kind::NewsletterJoin>, NewsletterMetadata {
  MexNotificationData Mex;
};
// Unlike NewsletterJoin, which derives from the full channel metadata, leaving reports just the
// channel's ID and a role.
struct NewsletterLeave final : EventOf<Kind::NewsletterLeave> {
  MexNotificationData Mex;
  tandri::JID ID;
  NewsletterRole Role;
};
struct NewsletterMuteChange final : EventOf<Kind::NewsletterMuteChange> {
  MexNotificationData Mex;
  tandri::JID ID;
  NewsletterMuteState Mute;
};
struct NewsletterMilestone final : EventOf<Kind::NewsletterMilestone> {
  MexNotificationData Mex;
  tandri::JID ID;
  // A number, unlike the string message IDs used by Message, Receipt and MediaRetry, so the two
  // cannot be compared directly.
  int64_t MessageServerID = 0;
  std::string Type;
  int64_t Value = 0;
  std::string ReactionCode;
};
struct NotifyAccountReachoutTimelock final : EventOf<Kind::NotifyAccountReachoutTimelock> {
  MexNotificationData Mex;
  std::string EnforcementType;
  bool IsActive = false;
  // A point in time, whereas TemporaryBan::Expire is a duration.
  TimePoint TimeEnforcementEnds{};
};
struct NewsletterLiveUpdate final : EventOf<Kind::NewsletterLiveUpdate> {
  tandri::JID JID;
  TimePoint Time{};
  std::vector<Ref<NewsletterMessage>> Messages;
};

// --- app state -----------------------------------------------------------------------------

struct AppState final : EventOf<Kind::AppState> {
  // This is the general form of an app-state change, with the index as a list of strings and the
  // whole action value. The typed records below carry a single action and named fields instead.
  std::vector<std::string> Index;
  Ref<WAWebProtobufSyncAction::SyncActionValue> SyncActionValue;
};
struct AppStateSyncComplete final : EventOf<Kind::AppStateSyncComplete> {
  WAPatchName Name;
  uint64_t Version = 0;
  bool Recovery = false;
};
struct AppStateSyncError final : EventOf<Kind::AppStateSyncError> {
  WAPatchName Name;
  pv::Error Error;
  bool FullSync = false;
};

// The fields every typed app-state event has; `Action` is the typed sync action.
template <class ActionT>
struct ChatAction {
  // A plain base without a kind. Each ActionT gives an unrelated type, so code meant for all chat
  // actions has to be a template or handle each event by itself.
  tandri::JID JID;
  TimePoint Timestamp{};
  Ref<ActionT> Action;
  bool FromFullSync = false;
};
// For settings that belong to the account and not to a chat, hence no JID.
template <class ActionT>
struct SettingAction {
  TimePoint Timestamp{};
  Ref<ActionT> Action;
  bool FromFullSync = false;
};
// ChatJID, SenderJID, IsFromMe and MessageID together point at the one message that the action
// applies to.
template <class ActionT>
struct MessageAction {
  tandri::JID ChatJID;
  tandri::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  TimePoint Timestamp{};
  Ref<ActionT> Action;
  bool FromFullSync = false;
};

namespace sa = WAWebProtobufSyncAction;

struct Contact final : EventOf<Kind::Contact>, ChatAction<sa::ContactAction> {};
// The `sa::` prefix matters: the event and its schema action share a name, and the bare one would
// mean the event. UnarchiveChatsSetting is the same case.
struct PushNameSetting final : EventOf<Kind::PushNameSetting>, SettingAction<sa::PushNameSetting> {};
struct Pin final : EventOf<Kind::Pin>, ChatAction<sa::PinAction> {};
struct Star final : EventOf<Kind::Star>, MessageAction<sa::StarAction> {};
struct DeleteForMe final : EventOf<Kind::DeleteForMe>, MessageAction<sa::DeleteMessageForMeAction> {};
struct Mute final : EventOf<Kind::Mute>, ChatAction<sa::MuteAction> {};
struct Archive final : EventOf<Kind::Archive>, ChatAction<sa::ArchiveChatAction> {};
struct MarkChatAsRead final : EventOf<Kind::MarkChatAsRead>, ChatAction<sa::MarkChatAsReadAction> {};
struct ClearChat final : EventOf<Kind::ClearChat>, ChatAction<sa::ClearChatAction> {
  bool DeleteMedia = false;
};
struct DeleteChat final : EventOf<Kind::DeleteChat>, ChatAction<sa::DeleteChatAction> {
  bool DeleteMedia = false;
};
struct UnarchiveChatsSetting final : EventOf<Kind::UnarchiveChatsSetting>, SettingAction<sa::UnarchiveChatsSetting> {};
struct UserStatusMute final : EventOf<Kind::UserStatusMute>, ChatAction<sa::UserStatusMuteAction> {};
// Concerns the label itself, so it has a LabelID and no chat JID; none of the three templates
// above has that shape.
struct LabelEdit final : EventOf<Kind::LabelEdit> {
  TimePoint Timestamp{};
  std::string LabelID;
  Ref<sa::LabelEditAction> Action;
  bool FromFullSync = false;
};
// Uses the same action type as LabelAssociationMessage, so only the event's kind tells a labelled
// chat from a labelled message.
struct LabelAssociationChat final : EventOf<Kind::LabelAssociationChat> {
  tandri::JID JID;
  TimePoint Timestamp{};
  std::string LabelID;
  Ref<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
// JID and LabelID are as for a chat association; MessageID narrows it to one message.
struct LabelAssociationMessage final : EventOf<Kind::LabelAssociationMessage> {
  tandri::JID JID;
  TimePoint Timestamp{};
  std::string LabelID;
  std::string MessageID;
  Ref<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

}  // namespace tandri::events
