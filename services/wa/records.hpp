// The event records of the stream that stand on their own (no message conversion): built as maps,
// so Push writes their keys in byte order ({"reason":"","state":"connected","type":"state"}).
// Fixed records nested in them (group members) are embedded pre-encoded, keeping field order.
#pragma once

#include "common/json_writer.hpp"
#include "services/wa/api.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pv::wa {

pv::json::Value stateEvent(const std::string& state, const std::string& reason);
pv::json::Value qrEvent(const std::string& code, const std::string& terminal, int64_t timeoutMs);
pv::json::Value pairEvent(const std::string& result);
pv::json::Value chatEvent(const std::string& jid, const std::string& name);
pv::json::Value pictureEvent(const std::string& jid, bool removed);
pv::json::Value pushNameEvent(const std::string& jid, const std::string& alt, const std::string& pushName);
pv::json::Value contactNameEvent(const std::string& jid, const std::string& alt, const std::string& firstName,
                                 const std::string& fullName);

struct GroupChange {
  std::string jid;
  std::optional<bool> announce;
  bool deleted = false, meDemoted = false, meJoined = false, meLeft = false, mePromoted = false;
};
pv::json::Value groupEvent(const GroupChange& g);

struct ReceiptRecord {
  std::string chat, chatAlt;
  std::vector<std::string> ids;
  std::string kind;  // "delivered", "read" or "read_self"
  bool played = false;
  std::string sender, senderAlt, senderName;
  int64_t ts = 0;
};
pv::json::Value receiptEvent(const ReceiptRecord& r);

struct ChatStateRecord {
  std::string jid, chatAlt;
  std::optional<bool> archived, muted, read;
  int64_t at = 0;          // 0: left out
  int64_t mutedUntil = 0;  // 0: left out
};
pv::json::Value chatStateEvent(const ChatStateRecord& c);

struct HistoryProgress {
  int64_t chunk = 0, messages = 0, progress = 0;
  std::string syncType;
};
pv::json::Value historyProgressEvent(const HistoryProgress& h);

struct HistoryRecord {
  std::string chat, chatAlt;
  bool isGroup = false;
  int64_t lastTs = 0;
  std::vector<ChatMember> members;
  std::vector<std::string> messages;  // each a Msg record, already encoded
  std::string name, syncType;
};
pv::json::Value historyEvent(const HistoryRecord& h);

// {"message": <Msg>, "type": "message"} around an encoded Msg record.
pv::json::Value messageEvent(std::string encodedMsg);

}  // namespace pv::wa
