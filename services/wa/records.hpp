// The event records of the stream that stand on their own (message conversion adds `Msg`).
// toJson builds each as a map, so Push writes its keys in byte order
// ({"reason":"","state":"connected","type":"state"}); fixed records nested in them (group members,
// messages) are embedded pre-encoded and keep their field order.
#pragma once

#include "common/json_writer.hpp"
#include "services/wa/api.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pv::wa {

struct StateEvent {
  std::string State, Reason;
};

struct QREvent {
  std::string Code, Terminal;
  int64_t TimeoutMs = 0;
};

struct PairEvent {
  std::string Result;
};

// A group joined or renamed.
struct ChatEvent {
  std::string JID, Name;
};

struct PictureEvent {
  std::string JID;
  bool Removed = false;
};

// The push-name form, or the contact form when Contact is set (first and full name).
struct NameEvent {
  std::string JID, Alt, PushName;
  bool Contact = false;
  std::string FirstName, FullName;
};

struct GroupEvent {
  std::string JID;
  std::optional<bool> Announce;
  bool Deleted = false, MeDemoted = false, MeJoined = false, MeLeft = false, MePromoted = false;
};

struct ReceiptEvent {
  std::string Chat, ChatAlt;
  std::vector<std::string> IDs;
  std::string Kind;  // "delivered", "read" or "read_self"
  bool Played = false;
  std::string Sender, SenderAlt, SenderName;
  int64_t TS = 0;
};

struct ChatStateEvent {
  std::string JID, ChatAlt;
  std::optional<bool> Archived, Muted, Read;
  int64_t At = 0;          // 0: left out
  int64_t MutedUntil = 0;  // 0: left out
};

struct HistoryEvent {
  std::string Chat, ChatAlt;
  bool IsGroup = false;
  int64_t LastTS = 0;
  std::vector<ChatMember> Members;
  std::vector<std::string> Messages;  // each an encoded Msg record
  std::string Name, SyncType;
};

struct HistoryProgressEvent {
  int64_t Chunk = 0, Messages = 0, Progress = 0;
  std::string SyncType;
};

struct MessageEvent {
  std::string Message;  // the encoded Msg record
};

pv::json::Value toJson(const StateEvent& e);
pv::json::Value toJson(const QREvent& e);
pv::json::Value toJson(const PairEvent& e);
pv::json::Value toJson(const ChatEvent& e);
pv::json::Value toJson(const PictureEvent& e);
pv::json::Value toJson(const NameEvent& e);
pv::json::Value toJson(const GroupEvent& e);
pv::json::Value toJson(const ReceiptEvent& e);
pv::json::Value toJson(const ChatStateEvent& e);
pv::json::Value toJson(const HistoryEvent& e);
pv::json::Value toJson(const HistoryProgressEvent& e);
pv::json::Value toJson(const MessageEvent& e);

}  // namespace pv::wa
