// What the service makes of received events: messages, receipts, push names, pictures, group
// joins and changes become records of the event stream, and history-sync chunks become history,
// name and progress records; app-state changes of another device become "chatstate", "name"
// and "delete_me" message records.
//
// Contract with the protocol client (synchronous acknowledgement): `handle` returns false only
// when a record or a media row could not be stored; the client then sends no receipt or ack, so
// the server delivers the event again and nothing that was acknowledged is lost. Log lines and
// lookups never fail the handler. Kinds that are not received content (connection and pairing
// events, other app-state events) are not handled here and yield true. An app-state record that
// cannot be stored is not redelivered by the server (its collection is stored already): the
// protocol client offers the same event again until it is taken.
//
// History chunks are the exception to redelivery: the client downloads a chunk once (and tries a
// failed one again only later). A chunk held in memory goes into the queue in one transaction (all
// or none). A streamed chunk (one that comes with its blob) goes in transactions of about
// `historyBatch` records and messages, each storing with its records how many conversations
// are done, under a key of the notification; a later attempt (in this process or after a restart)
// resumes after them, and the last transaction marks the chunk done (the mark stays, so that a
// last commit that took effect but reported failure does not store the chunk twice). Either way a chunk that cannot be
// stored is built and stored again, up to `historyAttempts` times with a doubling pause, before
// the handler reports failure; records are never queued twice, the handler succeeds only once the
// whole chunk is stored, and a chunk is not lost to one failed write.
//
// Events of one node arrive in its task in order; several tasks call `handle` at once. The
// receiver's own state is read-only after construction.
#pragma once

#include "services/wa/directory.hpp"
#include "services/wa/log.hpp"
#include "services/wa/msg.hpp"
#include "services/wa/names.hpp"
#include "services/wa/queue.hpp"
#include "services/wa/records.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/types/events/event.hpp"
#include "tandri/util/clock.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace tandri::events {
struct Message;
struct Receipt;
struct HistorySync;
struct UndecryptableMessage;
}  // namespace tandri::events
namespace tandri {
struct MessageInfo;
}
namespace WAWebProtobufsHistorySync {
class Conversation;
}
namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}

namespace pv::wa {

struct ReceiverSettings {
  // Attempts at storing one history chunk, and the pause after the first failed one (doubled
  // after each further one).
  int historyAttempts = 4;
  tandri::Duration historyRetryPause = std::chrono::milliseconds(500);
  // A streamed history chunk is stored in transactions of about this many records and messages,
  // each with the position a later attempt resumes from.
  size_t historyBatch = 2000;
  tandri::Duration groupWait = wa::groupWait;
};

class Receiver {
 public:
  Receiver(tandri::sqldb::DB& db, Queue& q, Logger& log, Directory& dir, GroupLookup* groups,
           std::function<void()> phoneSeen, tandri::Clock& clock = tandri::Clock::real(), ReceiverSettings s = {});

  // True: handled (or not a kind of this receiver); false: a record could not be stored.
  bool handle(const tandri::events::EventPtr& evt);
  // The records of one history chunk; the storing error after the last attempt (history.cpp).
  pv::Status onHistory(const tandri::events::HistorySync& chunk);
  // The protocol client gave up the notification: the position its streamed chunk's attempts
  // kept goes (history.cpp).
  void forgetHistory(const WAWebProtobufsE2E::HistorySyncNotification& notif);

  Names& names() { return names_; }

 private:
  bool onMessage(const tandri::events::Message& evt);
  bool onReceipt(const tandri::events::Receipt& r);
  bool onGroupInfo(const tandri::events::GroupInfo& g);
  // app-state changes of another device (receiver_appstate.cpp)
  bool onAppState(const tandri::events::EventPtr& evt, const tandri::Context& ctx);
  void onUndecryptable(const tandri::events::UndecryptableMessage& u);
  bool push(const pv::json::Value& record);
  // One attempt at a history chunk, from the position an earlier one stored under `resumeKey`
  // (none: the chunk in one transaction); `total` counts its messages, `conversations` all of its
  // conversations (skipped ones included).
  pv::Status storeHistory(const tandri::events::HistorySync& chunk, const std::string& resumeKey, int64_t& total,
                          int64_t& conversations);
  // The "history" record of one conversation (media rows stored on the way), nothing for a
  // conversation that yields none; `messages` counts the record's messages.
  pv::Result<std::optional<pv::json::Value>> historyConversation(const WAWebProtobufsHistorySync::Conversation& conv,
                                                                 const std::string& syncType, int64_t& messages);

  tandri::sqldb::DB& db_;
  Queue& q_;
  Logger& log_;
  Directory& dir_;
  GroupLookup* groups_;
  std::function<void()> phoneSeen_;
  tandri::Clock& clock_;
  ReceiverSettings settings_;
  Names names_;
};

// Record builders of the handler.
NameEvent pushNameEvent(std::string jid, std::string alt, std::string pushName);
// The kind of a receipt type: "delivered", "read", "read_self", or empty for types without record.
std::string receiptKind(std::string_view type);
// The receipt's alternate sender address without device, when its server differs from the sender's.
std::string receiptSenderAlt(const tandri::events::Receipt& r);
std::optional<ReceiptEvent> receiptEvent(const tandri::events::Receipt& r, const std::string& alt,
                                         const std::string& name);
std::optional<GroupEvent> groupChange(const tandri::events::GroupInfo& change, const selfIDs& self);
// A MarkChatAsRead, Mute or Archive event with its action as a "chatstate" record (no "chatAlt");
// nothing for other events, events without action, and broadcast or newsletter chats.
std::optional<ChatStateEvent> chatStateEvent(const tandri::events::Event& evt, tandri::TimePoint now);

// Diagnostic fields of bot messages (log lines only).
Fields botShape(const tandri::events::Message& evt, const Msg& m, bool kept);
Fields botDiag(const tandri::Context& ctx, Directory& dir, const tandri::MessageInfo& info);
std::string snake(std::string_view text);

}  // namespace pv::wa
