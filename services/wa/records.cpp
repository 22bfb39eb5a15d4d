#include "services/wa/records.hpp"

#include "services/wa/queue.hpp"

namespace pv::wa {

using V = pv::json::Value;

namespace {
const pv::json::WriteOptions kFixedJson{.escapeHtml = true, .escapeLineSeparators = true};
}

V stateEvent(const std::string& state, const std::string& reason) {
  return V::object().set("type", "state").set("state", state).set("reason", reason);
}

V qrEvent(const std::string& code, const std::string& terminal, int64_t timeoutMs) {
  return V::object().set("type", "qr").set("code", code).set("terminal", terminal).set("timeoutMs", timeoutMs);
}

V pairEvent(const std::string& result) { return V::object().set("type", "pair").set("result", result); }

V chatEvent(const std::string& jid, const std::string& name) {
  return V::object().set("type", "chat").set("isGroup", true).set("jid", jid).set("name", name);
}

V pictureEvent(const std::string& jid, bool removed) {
  return V::object().set("type", "picture").set("jid", jid).set("removed", removed);
}

V pushNameEvent(const std::string& jid, const std::string& alt, const std::string& pushName) {
  V o = V::object().set("type", "name").set("jid", jid).set("pushName", pushName);
  if (!alt.empty()) o.set("alt", alt);
  return o;
}

V contactNameEvent(const std::string& jid, const std::string& alt, const std::string& firstName,
                   const std::string& fullName) {
  V o = V::object().set("type", "name").set("jid", jid).set("firstName", firstName).set("fullName", fullName);
  if (!alt.empty()) o.set("alt", alt);
  return o;
}

V groupEvent(const GroupChange& g) {
  V o = V::object().set("type", "group").set("jid", g.jid);
  if (g.announce) o.set("announce", *g.announce);
  if (g.deleted) o.set("deleted", true);
  if (g.meDemoted) o.set("meDemoted", true);
  if (g.meJoined) o.set("meJoined", true);
  if (g.meLeft) o.set("meLeft", true);
  if (g.mePromoted) o.set("mePromoted", true);
  return o;
}

V receiptEvent(const ReceiptRecord& r) {
  V ids = V::array();
  for (const auto& id : r.ids) ids.push(id);
  V o = V::object().set("type", "receipt").set("chat", r.chat).set("ids", std::move(ids)).set("kind", r.kind);
  o.set("sender", r.sender).set("ts", r.ts);
  if (!r.chatAlt.empty()) o.set("chatAlt", r.chatAlt);
  if (r.played) o.set("played", true);
  if (!r.senderAlt.empty()) o.set("senderAlt", r.senderAlt);
  if (!r.senderName.empty()) o.set("senderName", r.senderName);
  return o;
}

V chatStateEvent(const ChatStateRecord& c) {
  V o = V::object().set("type", "chatstate").set("jid", c.jid);
  if (c.archived) o.set("archived", *c.archived);
  if (c.muted) o.set("muted", *c.muted);
  if (c.read) o.set("read", *c.read);
  if (c.at != 0) o.set("at", c.at);
  if (c.mutedUntil != 0) o.set("mutedUntil", c.mutedUntil);
  if (!c.chatAlt.empty()) o.set("chatAlt", c.chatAlt);
  return o;
}

V historyProgressEvent(const HistoryProgress& h) {
  return V::object()
      .set("type", "history_progress")
      .set("chunk", h.chunk)
      .set("messages", h.messages)
      .set("progress", h.progress)
      .set("syncType", h.syncType);
}

V historyEvent(const HistoryRecord& h) {
  V msgs = V::array();
  for (const auto& m : h.messages) msgs.push(V::raw(m));
  V o = V::object()
            .set("type", "history")
            .set("chat", h.chat)
            .set("isGroup", h.isGroup)
            .set("lastTs", h.lastTs)
            .set("messages", std::move(msgs))
            .set("name", h.name)
            .set("syncType", h.syncType);
  if (!h.chatAlt.empty()) o.set("chatAlt", h.chatAlt);
  if (h.isGroup && !h.members.empty()) {
    V members = V::array();
    for (const auto& m : h.members) members.push(V::raw(pv::json::write(toJson(m), kFixedJson)));
    o.set("members", std::move(members));
  }
  return o;
}

V messageEvent(std::string encodedMsg) {
  return V::object().set("type", "message").set("message", V::raw(std::move(encodedMsg)));
}

}  // namespace pv::wa
