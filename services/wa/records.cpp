/*
 * Builds the JSON value of each record type, with "type" as the field that tells them apart. Basic
 * fields are written even when empty, while optional ones are left out when unset, empty, zero or
 * false, so a reader must take a missing key as "not known" or "not so". Messages arrive here
 * already encoded and are embedded as raw JSON. The receiver passes the results to the queue,
 * which stores them as text.
 */
#include "services/wa/records.hpp"

namespace pv::wa {

using V = pv::json::Value;

namespace {
const pv::json::WriteOptions kFixedJson{.escapeHtml = true, .escapeLineSeparators = true};
}

V toJson(const StateEvent& e) { return V::object().set("type", "state").set("state", e.State).set("reason", e.Reason); }

V toJson(const QREvent& e) {
  return V::object().set("type", "qr").set("code", e.Code).set("terminal", e.Terminal).set("timeoutMs", e.TimeoutMs);
}

V toJson(const PairEvent& e) { return V::object().set("type", "pair").set("result", e.Result); }

V toJson(const ChatEvent& e) {
  return V::object().set("type", "chat").set("isGroup", true).set("jid", e.JID).set("name", e.Name);
}

V toJson(const PictureEvent& e) {
  return V::object().set("type", "picture").set("jid", e.JID).set("removed", e.Removed);
}

// Contact picks the form: an address-book entry writes both of its names, even empty ones, and no
// pushName, so a reader can tell the two sources apart by their keys.
V toJson(const NameEvent& e) {
  V o = V::object().set("type", "name").set("jid", e.JID);
  if (e.Contact) {
    o.set("firstName", e.FirstName).set("fullName", e.FullName);
  } else {
    o.set("pushName", e.PushName);
  }
  if (!e.Alt.empty()) o.set("alt", e.Alt);
  return o;
}

V toJson(const GroupEvent& e) {
  V o = V::object().set("type", "group").set("jid", e.JID);
  // Tested for presence, not for truth, so false is written too; the flags below appear only when
  // true.
  if (e.Announce) o.set("announce", *e.Announce);
  if (e.Deleted) o.set("deleted", true);
  if (e.MeDemoted) o.set("meDemoted", true);
  if (e.MeJoined) o.set("meJoined", true);
  if (e.MeLeft) o.set("meLeft", true);
  if (e.MePromoted) o.set("mePromoted", true);
  return o;
}

V toJson(const ReceiptEvent& e) {
  V ids = V::array();
  for (const auto& id : e.IDs) ids.push(id);
  V o = V::object().set("type", "receipt").set("chat", e.Chat).set("ids", std::move(ids)).set("kind", e.Kind);
  o.set("sender", e.Sender).set("ts", e.TS);
  if (!e.ChatAlt.empty()) o.set("chatAlt", e.ChatAlt);
  if (e.Played) o.set("played", true);
  if (!e.SenderAlt.empty()) o.set("senderAlt", e.SenderAlt);
  if (!e.SenderName.empty()) o.set("senderName", e.SenderName);
  return o;
}

// The three states are optional values: an unarchived chat writes "archived" as false, while a
// mute event writes no "archived" at all. A mute that ended at 1000, handled at 2000, comes from
// chatStateEvent as muted false with mutedUntil 1000, and both are written.
V toJson(const ChatStateEvent& e) {
  V o = V::object().set("type", "chatstate").set("jid", e.JID);
  if (e.Archived) o.set("archived", *e.Archived);
  if (e.Muted) o.set("muted", *e.Muted);
  if (e.Read) o.set("read", *e.Read);
  if (e.At != 0) o.set("at", e.At);
  if (e.MutedUntil != 0) o.set("mutedUntil", e.MutedUntil);
  if (!e.ChatAlt.empty()) o.set("chatAlt", e.ChatAlt);
  return o;
}

V toJson(const HistoryEvent& e) {
  V msgs = V::array();
  // Each message is JSON text already; adding it as a plain string would nest it as a quoted
  // string instead of an object.
  for (const auto& m : e.Messages) msgs.push(V::raw(m));
  V o = V::object()
            .set("type", "history")
            .set("chat", e.Chat)
            .set("isGroup", e.IsGroup)
            .set("lastTs", e.LastTS)
            .set("messages", std::move(msgs))
            .set("name", e.Name)
            .set("syncType", e.SyncType);
  if (!e.ChatAlt.empty()) o.set("chatAlt", e.ChatAlt);
  if (e.IsGroup && !e.Members.empty()) {
    V members = V::array();
    // Members are structs, so each is first written to text with the escaping of kFixedJson and
    // then embedded like the messages. A group with no known members gets no "members" key rather
    // than an empty list.
    for (const auto& m : e.Members) members.push(V::raw(pv::json::write(toJson(m), kFixedJson)));
    o.set("members", std::move(members));
  }
  return o;
}

V toJson(const HistoryProgressEvent& e) {
  return V::object()
      .set("type", "history_progress")
      .set("chunk", e.Chunk)
      .set("messages", e.Messages)
      .set("progress", e.Progress)
      .set("syncType", e.SyncType);
}

V toJson(const MessageEvent& e) { return V::object().set("type", "message").set("message", V::raw(e.Message)); }

}  // namespace pv::wa
