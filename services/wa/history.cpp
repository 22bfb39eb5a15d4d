// History-sync chunks: one "history" record per conversation with its messages as Msg records,
// one "name" record per push name, and a closing "history_progress" record. A chunk held in memory
// is queued in one transaction; a streamed one (its conversations read one at a time from the
// blob) in resumable batches (receiver.hpp), so that neither the chunk's records nor its decoded
// conversations are ever held all at once.
#include "services/wa/history.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "services/wa/convert.hpp"
#include "services/wa/db.hpp"
#include "services/wa/media_store.hpp"
#include "services/wa/receiver.hpp"
#include "tandri/history_blob.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/types/events/events.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "tandri/util/timer.hpp"

#include <cinttypes>
#include <cstdio>
#include <unordered_set>

namespace pv::wa {

namespace {

using WebMessage = WAWebProtobufsWeb::WebMessageInfo;
using HS = WAWebProtobufsHistorySync::HistorySync;

const tandri::Context& bg() {
  static const tandri::Context c = tandri::Context::background();
  return c;
}

}  // namespace

std::string syncTypeName(const HS* data) {
  if (!data || !data->has_synctype()) return "INITIAL_BOOTSTRAP";
  switch (data->synctype()) {
    case HS::INITIAL_BOOTSTRAP: return "INITIAL_BOOTSTRAP";
    case HS::INITIAL_STATUS_V3: return "INITIAL_STATUS_V3";
    case HS::FULL: return "FULL";
    case HS::RECENT: return "RECENT";
    case HS::PUSH_NAME: return "PUSH_NAME";
    case HS::NON_BLOCKING_DATA: return "NON_BLOCKING_DATA";
    case HS::ON_DEMAND: return "ON_DEMAND";
    case HS::RECENT_CONVERSATIONS_ON_DEMAND: return "RECENT_CONVERSATIONS_ON_DEMAND";
    default: return std::to_string(data->synctype());
  }
}

std::string historyStatus(const WebMessage& wm) {
  if (!wm.has_status()) return {};
  switch (wm.status()) {
    case WebMessage::ERROR: return "failed";
    case WebMessage::PENDING:
    case WebMessage::SERVER_ACK: return "sent";
    case WebMessage::DELIVERY_ACK: return "delivered";
    case WebMessage::READ:
    case WebMessage::PLAYED: return "read";
    default: return {};
  }
}

const WAWebProtobufsE2E::ProtocolMessage* editProtocol(const WAWebProtobufsE2E::Message* content) {
  for (int depth = 0; content && depth < 4; ++depth) {
    if (content->has_protocolmessage()) {
      const auto& pm = content->protocolmessage();
      return pm.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT ? &pm : nullptr;
    }
    if (content->has_editedmessage()) {
      content = content->editedmessage().has_message() ? &content->editedmessage().message() : nullptr;
    } else if (content->has_devicesentmessage()) {
      content = content->devicesentmessage().has_message() ? &content->devicesentmessage().message() : nullptr;
    } else if (content->has_ephemeralmessage()) {
      content = content->ephemeralmessage().has_message() ? &content->ephemeralmessage().message() : nullptr;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

Converted historyMessage(const tandri::events::Message& evt, const WebMessage& wm) {
  if (wm.messagestubtype() == WebMessage::REVOKE) {
    Converted out = convert(evt);
    out.msg.Kind = "revoke";
    out.msg.Target = refFromKey(&wm.key());
    out.keep = out.msg.Target && !out.msg.Chat.empty() && evt.Info.Chat.Server != tandri::BroadcastServer;
    return out;
  }
  if (const auto* pm = editProtocol(wm.has_message() ? &wm.message() : nullptr)) {
    tandri::events::Message edit = evt;
    edit.Info.ID = wm.key().id();
    auto content = std::make_shared<WAWebProtobufsE2E::Message>();
    *content->mutable_protocolmessage() = *pm;
    edit.Msg = std::move(content);
    return convert(edit);
  }
  return convert(evt);
}

std::vector<Reaction> historyReactions(const WebMessage& wm, const tandri::JID& chat) {
  std::vector<Reaction> out;
  for (const auto& r : wm.reactions()) {
    Reaction x;
    x.fromMe = r.key().fromme();
    if (!x.fromMe) {
      x.sender = r.key().participant();
      if (x.sender.empty() && chat.Server != tandri::GroupServer) x.sender = chat.toString();
      if (x.sender.empty()) continue;
    }
    x.emoji = r.text();
    x.ts = r.sendertimestampms();
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<ChatMember> historyMembers(const tandri::Context& ctx, Names& names,
                                       const WAWebProtobufsHistorySync::Conversation& conv) {
  std::vector<ChatMember> out;
  for (const auto& p : conv.participant()) {
    auto j = tandri::ParseJID(p.userjid());
    if (!j || j->User.empty()) continue;
    ChatMember m;
    m.jid = j->ToNonAD().toString();
    m.alt = names.alt(ctx, *j);
    out.push_back(std::move(m));
  }
  return out;
}

void learnPushName(const tandri::Context& ctx, Directory& dir, Logger& log, std::unordered_set<tandri::JID>& learned,
                   const tandri::MessageInfo& info) {
  if (info.IsFromMe || info.PushName.empty() || info.PushName == "-" || info.Sender.User.empty()) return;
  for (const tandri::JID& who : {info.Sender.ToNonAD(), info.SenderAlt.ToNonAD()}) {
    if (who.User.empty() || !learned.insert(who).second) continue;
    auto known = dir.GetContact(ctx, who);
    if (known && !known->PushName.empty()) continue;
    if (auto st = dir.PutPushName(ctx, who, info.PushName); !st) {
      log.Warn("push_name_store_failed", {{"error", safeErr(st.error())}});
      return;
    }
  }
}

pv::Result<std::optional<pv::json::Value>> Receiver::historyConversation(const WAWebProtobufsHistorySync::Conversation& conv,
                                                                         const std::string& syncType, int64_t& messages) {
  messages = 0;
  auto chat = tandri::ParseJID(conv.id());
  if (!chat || chat->Server == tandri::BroadcastServer || chat->Server == tandri::NewsletterServer) return std::nullopt;
  std::unordered_set<tandri::JID> learned;
  HistoryEvent h;
  for (const auto& hm : conv.messages()) {
    if (!hm.has_message()) continue;
    // Not owning: the conversation outlives this loop, and nothing made here keeps the pointer.
    std::shared_ptr<const WebMessage> wm(std::shared_ptr<const void>(), &hm.message());
    auto evt = dir_.ParseWebMessage(*chat, wm);
    if (!evt) continue;
    auto [m, keep] = historyMessage(**evt, *wm);
    if (!keep) continue;
    if (m.FromMe) m.Status = historyStatus(*wm);
    m.Reactions = historyReactions(*wm, *chat);
    learnPushName(bg(), dir_, log_, learned, (*evt)->Info);
    names_.fillAlts(bg(), m, false);
    names_.fillReactions(bg(), m);
    if (m.media) {
      if (auto st = saveMedia(db_, m); !st) return pv::fail(st.error());
    }
    h.Messages.push_back(encode(m));
  }
  h.SyncType = syncType;
  h.Chat = chat->toString();
  h.IsGroup = chat->Server == tandri::GroupServer;
  h.Name = conv.name();
  h.LastTS = static_cast<int64_t>(conv.conversationtimestamp()) * 1000;
  h.ChatAlt = names_.alt(bg(), *chat);
  if (h.ChatAlt.empty() && !conv.pnjid().empty() && conv.pnjid() != h.Chat) h.ChatAlt = conv.pnjid();
  if (h.IsGroup) h.Members = historyMembers(bg(), names_, conv);
  messages = static_cast<int64_t>(h.Messages.size());
  return toJson(h);
}

namespace {

// Where a streamed chunk's stored part ends: "<conversations done> <messages in them>", and
// " done" once the whole chunk is stored. The done mark is written with the last batch and the
// row deleted only after that commit reported success (onHistory): a commit that took effect but
// reported failure (a sync after it failing) finds the mark on the next attempt and does not
// store the chunk again. A chunk that never succeeds keeps its row for its next delivery.
struct ResumePoint {
  int64_t conversations = 0, messages = 0;
  bool done = false;
};

ResumePoint readResumePoint(tandri::sqldb::DB& db, const std::string& key) {
  ResumePoint p;
  if (key.empty()) return p;
  const std::string v = kvGet(db, key);
  char rest[8] = {};
  const int got = std::sscanf(v.c_str(), "%" SCNd64 " %" SCNd64 " %7s", &p.conversations, &p.messages, rest);
  if (got < 2) return {};
  p.done = got == 3 && std::string_view(rest) == "done";
  return p;
}

// The key of a streamed chunk: the hash of its notification, which every attempt and every
// delivery after a restart carries unchanged. None for a chunk held in memory.
std::string resumeKeyOf(const WAWebProtobufsE2E::HistorySyncNotification& notif) {
  auto encoded = tandri::proto::encode(notif);
  if (!encoded) return {};
  const auto digest = tandri::sha256(pv::ByteView(encoded->data(), encoded->size()));
  return "history_resume:" + pv::hexEncode(pv::ByteView(digest.data(), digest.size()));
}

std::string resumeKeyOf(const tandri::events::HistorySync& chunk) {
  if (!chunk.Blob || !chunk.Notification) return {};
  return resumeKeyOf(*chunk.Notification);
}

}  // namespace

pv::Status Receiver::storeHistory(const tandri::events::HistorySync& chunk, const std::string& resumeKey, int64_t& total,
                                  int64_t& conversations) {
  const HS* data = chunk.Data.get();
  const std::string syncType = syncTypeName(data);
  const ResumePoint from = readResumePoint(db_, resumeKey);
  total = from.messages;
  if (from.done) {
    conversations = from.conversations;
    return {};
  }
  int64_t index = 0;
  std::vector<pv::json::Value> batch;
  size_t weight = 0;  // records and messages in the batch
  // Commits the batch with the position after it (the last one marked done).
  auto flush = [&](bool last) -> pv::Status {
    const std::string pos = pv::format(last ? "%d %d done" : "%d %d", index, total);
    auto stored = q_.PushAll(batch, [&](const tandri::Context& tx) -> pv::Status {
      return resumeKey.empty() ? pv::Status{} : kvPut(tx, db_, resumeKey, pos);
    });
    if (!stored) return pv::fail(stored.error());
    batch.clear();
    weight = 0;
    return {};
  };
  auto each = [&](const WAWebProtobufsHistorySync::Conversation& conv) -> pv::Status {
    if (index++ < from.conversations) return {};
    int64_t messages = 0;
    auto record = historyConversation(conv, syncType, messages);
    if (!record) return pv::fail(record.error());
    if (!*record) return {};
    batch.push_back(std::move(**record));
    total += messages;
    weight += 1 + static_cast<size_t>(messages);
    if (!resumeKey.empty() && weight >= settings_.historyBatch) return flush(false);
    return {};
  };
  if (auto st = tandri::forEachConversation(chunk, each); !st) return st;
  conversations = index;
  if (data) {
    for (const auto& p : data->pushnames()) {
      if (p.pushname().empty() || p.id().empty()) continue;
      batch.push_back(toJson(pushNameEvent(p.id(), names_.altString(bg(), p.id()), p.pushname())));
    }
  }
  HistoryProgressEvent progress;
  progress.SyncType = syncType;
  progress.Progress = data ? data->progress() : 0;
  progress.Chunk = data ? data->chunkorder() : 0;
  progress.Messages = total;
  batch.push_back(toJson(progress));
  return flush(true);
}

pv::Status Receiver::onHistory(const tandri::events::HistorySync& chunk) {
  tandri::Duration pause = settings_.historyRetryPause;
  const std::string resumeKey = resumeKeyOf(chunk);
  pv::Error last;
  for (int attempt = 1; attempt <= settings_.historyAttempts; ++attempt) {
    if (attempt > 1) {
      log_.Warn("history_retry", {{"attempt", attempt}, {"error", safeErr(last)}});
      if (pause > tandri::Duration::zero()) {
        tandri::Timer wait(clock_, pause);
        tandri::Select sel;
        sel.signal(wait.signal());
        sel.wait();
      }
      pause *= 2;
    }
    int64_t total = 0, conversations = 0;
    auto stored = storeHistory(chunk, resumeKey, total, conversations);
    if (stored) {
      // The chunk's records are committed: its position is of no more use. A row left by a
      // failing delete only makes a later delivery of the same chunk count as stored.
      if (!resumeKey.empty()) (void)kvDelete(bg(), db_, resumeKey);
      const HS* data = chunk.Data.get();
      log_.Info("history_sync", {{"syncType", syncTypeName(data)},
                                 {"progress", int64_t{data ? data->progress() : 0u}},
                                 {"chunk", int64_t{data ? data->chunkorder() : 0u}},
                                 {"conversations", conversations},
                                 {"messages", total}});
      return {};
    }
    last = stored.error();
  }
  log_.Warn("history_failed", {{"error", safeErr(last)}});
  return pv::fail(last);
}

// A chunk given up after failed attempts is not delivered again: a position it left would stay
// for good.
void Receiver::forgetHistory(const WAWebProtobufsE2E::HistorySyncNotification& notif) {
  const std::string key = resumeKeyOf(notif);
  if (key.empty()) return;
  if (auto st = kvDelete(bg(), db_, key); !st) log_.Warn("history_forget_failed", {{"error", safeErr(st.error())}});
}

}  // namespace pv::wa
