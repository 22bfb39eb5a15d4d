// The base of the protocol client's event records, their kinds, and the reason codes with fixed
// texts that connection events carry.
//
// Events reach handlers as shared immutable values (EventPtr). A handler tells kinds apart with
// kind() or as<T>(), which is a kind comparison, not a dynamic cast.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tandri::events {

#define TANDRI_EVENT_KINDS(X)                                                                                   \
  X(Connected) X(Disconnected) X(KeepAliveTimeout) X(KeepAliveRestored) X(StreamReplaced) X(StreamError)        \
  X(ManualLoginReconnect) X(LoggedOut) X(ConnectFailure) X(TemporaryBan) X(ClientOutdated) X(CATRefreshError)   \
  X(OfflineSyncPreview) X(OfflineSyncCompleted) X(QRScannedWithoutMultidevice)                                  \
  X(QR) X(PairSuccess) X(PairError) X(PairPasskeyRequest) X(PairPasskeyConfirmation) X(PairPasskeyError)        \
  X(RotateADVSecret)                                                                                            \
  X(Message) X(FBMessage) X(UndecryptableMessage) X(Receipt) X(HistorySync) X(MediaRetry)                       \
  X(Presence) X(ChatPresence) X(Picture) X(UserAbout) X(IdentityChange) X(PushName) X(BusinessName)             \
  X(Blocklist) X(PrivacySettings)                                                                               \
  X(JoinedGroup) X(GroupInfo)                                                                                   \
  X(CallOffer) X(CallAccept) X(CallPreAccept) X(CallTransport) X(CallOfferNotice) X(CallRelayLatency)           \
  X(CallTerminate) X(CallReject) X(UnknownCallEvent) X(FBCallEvent)                                             \
  X(NewsletterJoin) X(NewsletterLeave) X(NewsletterMuteChange) X(NewsletterMilestone)                           \
  X(NotifyAccountReachoutTimelock) X(NewsletterLiveUpdate)                                                      \
  X(AppState) X(AppStateSyncComplete) X(AppStateSyncError) X(Contact) X(PushNameSetting) X(Pin) X(Star)         \
  X(DeleteForMe) X(Mute) X(Archive) X(MarkChatAsRead) X(ClearChat) X(DeleteChat) X(UnarchiveChatsSetting)       \
  X(UserStatusMute) X(LabelEdit) X(LabelAssociationChat) X(LabelAssociationMessage)

enum class Kind : uint8_t {
#define TANDRI_EVENT_ENUM(name) name,
  TANDRI_EVENT_KINDS(TANDRI_EVENT_ENUM)
#undef TANDRI_EVENT_ENUM
};

inline constexpr size_t KindCount = 0
#define TANDRI_EVENT_COUNT(name) +1
    TANDRI_EVENT_KINDS(TANDRI_EVENT_COUNT)
#undef TANDRI_EVENT_COUNT
    ;

// The record's name ("Message", "GroupInfo", ...), for logs.
std::string_view kindName(Kind k);

struct Event {
  virtual ~Event() = default;
  virtual Kind kind() const = 0;

  template <class T>
  const T* as() const {
    return kind() == T::StaticKind ? static_cast<const T*>(this) : nullptr;
  }
};

using EventPtr = std::shared_ptr<const Event>;

template <Kind K>
struct EventOf : Event {
  static constexpr Kind StaticKind = K;
  Kind kind() const final { return K; }
};

// The ban code of a temporary ban.
struct TempBanReason {
  int64_t Code = 0;
  // "%d: %s" with the code and its text (a fallback text for codes without one).
  std::string toString() const;
  bool operator==(const TempBanReason&) const = default;
};
inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

// The "reason" of a connect failure.
struct ConnectFailureReason {
  int64_t Code = 0;
  // "%d: %s" with the code and its text, "unknown error" as the text of codes without one.
  std::string toString() const;
  // True for 401, 403 and 406: the device was logged out or removed.
  bool IsLoggedOut() const;
  // The code as decimal text ("413").
  std::string NumberString() const { return std::to_string(Code); }
  bool operator==(const ConnectFailureReason&) const = default;
};
inline constexpr ConnectFailureReason ConnectFailureGeneric{400};
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};
inline constexpr ConnectFailureReason ConnectFailureNotFound{415};
inline constexpr ConnectFailureReason ConnectFailureClientUnknown{418};
inline constexpr ConnectFailureReason ConnectFailureInternalServerError{500};
inline constexpr ConnectFailureReason ConnectFailureExperimental{501};
inline constexpr ConnectFailureReason ConnectFailureServiceUnavailable{503};

// LoggedOut, ConnectFailure, TemporaryBan, ClientOutdated, StreamReplaced and CATRefreshError:
// after them the client does not reconnect by itself.
bool isPermanentDisconnect(const Event& e);
// A short human-readable description of a permanent disconnect; "" for other events.
std::string PermanentDisconnectDescription(const Event& e);

}  // namespace tandri::events
