// The receipt and group-change records of the handler.
#include "services/wa/receiver.hpp"

#include "tandri/types/events/events.hpp"

#include <algorithm>

namespace pv::wa {

NameEvent pushNameEvent(std::string jid, std::string alt, std::string pushName) {
  NameEvent e;
  e.JID = std::move(jid);
  e.Alt = std::move(alt);
  e.PushName = std::move(pushName);
  return e;
}

// A receipt without a type is a delivery. An unlisted type such as "retry" gives an empty kind,
// which the callers take as "no record".
std::string receiptKind(std::string_view type) {
  if (type.empty()) return "delivered";
  if (type == "read" || type == "played") return "read";
  if (type == "read-self" || type == "played-self") return "read_self";
  return {};
}

std::string receiptSenderAlt(const tandri::events::Receipt& r) {
  if (r.SenderAlt.Server.empty() || r.SenderAlt.Server == r.Sender.Server) return {};
  return r.SenderAlt.ToNonAD().toString();
}

std::optional<ReceiptEvent> receiptEvent(const tandri::events::Receipt& r, const std::string& alt,
                                         const std::string& name) {
  std::string kind = receiptKind(r.Type.value);
  if (kind.empty()) return std::nullopt;
  ReceiptEvent e;
  e.Kind = kind;
  e.Chat = r.Chat.ToNonAD().toString();
  e.Sender = r.Sender.ToNonAD().toString();
  e.IDs = r.MessageIDs;
  e.TS = unixMs(r.Timestamp);
  // Keeps the distinction that receiptKind drops by mapping both "read" and "played" to "read".
  e.Played = r.Type == tandri::ReceiptTypePlayed;
  // In a direct chat, and for the account's own reads, the sender's alternate address and name
  // stay empty; ChatAlt is left to the caller.
  if (!r.IsGroup || kind == "read_self") return e;
  e.SenderAlt = alt.empty() ? receiptSenderAlt(r) : alt;
  e.SenderName = name;
  return e;
}

std::optional<GroupEvent> groupChange(const tandri::events::GroupInfo& g, const selfIDs& self) {
  // Name is not tested, because onGroupInfo stores a rename as a chat record. A change of topic
  // alone passes, as does the join of another member, and both give a record with no flag set.
  if (!g.Topic && g.Join.empty() && g.Leave.empty() && g.Promote.empty() && g.Demote.empty() && !g.Announce &&
      !g.Delete)
    return std::nullopt;
  auto any = [&](const std::vector<tandri::JID>& list) {
    return std::any_of(list.begin(), list.end(), [&](const tandri::JID& j) { return self.is(j); });
  };
  GroupEvent e;
  e.JID = g.JID.toString();
  // Stays unset when the change does not touch the setting, so switching it off (false) differs
  // from leaving it as it was.
  if (g.Announce) e.Announce = g.Announce->IsAnnounce;
  e.MeLeft = any(g.Leave);
  e.MeJoined = any(g.Join);
  e.MePromoted = any(g.Promote);
  e.MeDemoted = any(g.Demote);
  e.Deleted = g.Delete && g.Delete->Deleted;
  return e;
}

}  // namespace pv::wa
