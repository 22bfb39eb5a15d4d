// Group metadata: the "w:g2" info query and the readers of group elements, their members, linked
// groups and creation notifications.
//
// A group element's own attributes must read cleanly (an error list fails the parse, and the
// query then caches and stores nothing); a child's attribute problems are only logged, its effect
// stays. Every attribute read goes through AttrUtility, so a value of the wrong kind is an error,
// never a crash.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

namespace tandri {

namespace {

// Group elements give only the user part of the address in "id", so "123-456" has to be completed
// with the group server before it can serve as a cache key.
JID groupJID(std::string id) { return JID{std::move(id), 0, 0, 0, std::string(GroupServer)}; }

// Content that is not a blob gives an empty string, not an error. The length is passed along, so
// zero bytes within the text survive.
std::string byteText(const NodeContent& c) {
  const auto* b = std::get_if<Blob>(&c);
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : std::string();
}

// Null when the node has no attributes, the key is absent, or the value is not a JID, such as
// plain text. The pointer refers into the node, so it must not outlive it.
const JID* jidAttr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  return v ? std::get_if<JID>(v) : nullptr;
}

bool contains(const std::vector<JID>& list, const JID& j) { return std::find(list.begin(), list.end(), j) != list.end(); }

}  // namespace

// An open group lets everyone send. In a read-only group, votes, reactions, comments and similar
// responses still pass for all members; other messages need an admin.
bool groupMetaCache::CanSend(const JID& sender, const WAWebProtobufsE2E::Message& msg) const {
  if (!ReadOnly) return true;
  if (msg.has_pollupdatemessage() || msg.has_reactionmessage() || msg.has_encreactionmessage() ||
      msg.has_enceventresponsemessage() || msg.has_questionresponsemessage() || msg.has_commentmessage() ||
      msg.has_enccommentmessage()) {
    return true;
  }
  return contains(Admins, sender.ToNonAD());
}

// The caller lends its own reader, so a missing "jid" shows up in the check the caller makes
// afterwards. A superadmin sets both admin flags.
GroupParticipant parseParticipant(AttrUtility& ag, const Node& child) {
  GroupParticipant p;
  std::string type = ag.OptionalString("type");
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.jid("jid");
  p.DisplayName = ag.OptionalString("display_name");
  // Sorts the two addresses by kind. A jid 777@lid becomes the LID and "phone_number" fills the
  // other field; a phone jid takes "lid" instead. On any other server both stay empty, so no pair
  // is derived from the member.
  if (p.JID.Server == HiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == DefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  // Read apart: a refused member's extras are informative, their problems are not reported.
  AttrUtility extra = child.AttrGetter();
  // An absent error reads as 0, meaning the member was not refused, and the add request is then
  // not looked for.
  if (int64_t code = extra.OptionalInt("error"); code != 0) {
    p.Error = code;
    auto [req, found] = child.GetOptionalChildByTag({"add_request"});
    if (found) {
      AttrUtility rg = req->AttrGetter();
      auto ar = std::make_shared<GroupParticipantAddRequest>();
      ar->Code = rg.OptionalString("code");
      ar->Expiration = rg.OptionalUnixTime("expiration");
      p.AddRequest = std::move(ar);
    }
  }
  return p;
}

// The lenient reader for change notifications: it keeps no error list and skips what it cannot
// use. First come the members in document order, then the pairs, which may be fewer.
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> parseParticipantList(const Node& node) {
  std::pair<std::vector<JID>, std::vector<store::LIDMapping>> out;
  for (const Node& child : node.GetChildren()) {
    const JID* jid = child.Tag == "participant" ? jidAttr(child, "jid") : nullptr;
    if (!jid) continue;
    out.first.push_back(*jid);
    if (jid->Server == HiddenUserServer) {
      // A missing phone number costs only the pair; the member itself is already in the list.
      if (const JID* pn = jidAttr(child, "phone_number"); pn && !pn->Server.empty()) {
        out.second.push_back({*jid, *pn});
      }
    } else if (jid->Server == DefaultUserServer) {
      // The pair is always written lid first, so here the order is the reverse of the attributes:
      // the jid is the phone number.
      if (const JID* lid = jidAttr(child, "lid"); lid && !lid->Server.empty()) out.second.push_back({*lid, *jid});
    }
  }
  return out;
}

pv::Result<GroupLinkTarget> parseGroupLinkTargetNode(const Node& groupNode) {
  AttrUtility ag = groupNode.AttrGetter();
  GroupLinkTarget t;
  t.JID = ag.OptionalJIDOrEmpty("jid");
  // "id" is read only when "jid" is absent, so it is required just in that case; if both are
  // missing, the check below fails.
  if (t.JID.isEmpty()) t.JID = groupJID(ag.string("id"));
  t.Name = ag.OptionalString("subject");
  t.NameSetAt = ag.OptionalUnixTime("s_t");
  t.IsDefaultSubGroup = groupNode.GetOptionalChildByTag({"default_sub_group"}).second;
  if (!ag.ok()) return pv::fail(ag.error());
  return t;
}

// Wraps a single element in a "w:g2" query addressed to the group and waits for the answer or the
// error.
pv::Result<NodeRef> Client::sendGroupIQ(const Context& ctx, const std::string& type, const JID& group, Node content) {
  infoQuery q;
  q.Namespace = "w:g2";
  q.Type = type;
  q.To = group;
  q.Content = NodeList{std::move(content)};
  return sendIQ(ctx, std::move(q));
}

// For callers that do not hold the cache lock; it is taken only for the moment the new entry is
// put in.
pv::Result<Client::GroupInfoRef> Client::GetGroupInfo(const Context& ctx, const JID& group) {
  return getGroupInfo(ctx, group, true);
}

// Queries, parses, caches and then stores, in that order. Even a plain info request thus refreshes
// the entry that group sending uses.
pv::Result<Client::GroupInfoRef> Client::getGroupInfo(const Context& ctx, const JID& group, bool lockParticipantCache) {
  auto res = sendGroupIQ(ctx, "get", group, Node{"query", AttrMap{{"request", "interactive"}}, {}});
  if (!res) {
    // Two refusals are turned into group errors that callers can test for; all others pass through
    // unchanged.
    if (matches(res.error(), ErrIQNotFound)) return pv::fail(wrapIQError(ErrGroupNotFound, res.error()));
    if (matches(res.error(), ErrIQForbidden)) return pv::fail(wrapIQError(ErrNotInGroup, res.error()));
    return pv::fail(res.error());
  }
  auto [groupNode, found] = (*res)->GetOptionalChildByTag({"group"});
  if (!found) return pv::fail(makeElementMissingError("group", "response to group info query"));
  auto [info, err] = parseGroupNode(*groupNode);
  // Must stand before the caching: an unreadable answer would otherwise replace a good entry with
  // an incomplete one.
  if (err) return pv::fail(err);
  auto members = cacheGroupInfo(info, lockParticipantCache);
  // Either store may be absent. A failed write gives a warning only, as the caller still gets a
  // complete group record.
  if (Store && Store->LIDs) {
    if (auto st = Store->LIDs->PutManyLIDMappings(ctx, members.lids); !st) {
      Log->Warnf("Failed to store LID mappings for members of %s: %v", group, st.error());
    }
  }
  if (Store && Store->Contacts) {
    if (auto st = Store->Contacts->PutManyRedactedPhones(ctx, std::move(members.redactedPhones)); !st) {
      Log->Warnf("Failed to store redacted phones for members of %s: %v", group, st.error());
    }
  }
  // The record is moved out only now, after cacheGroupInfo has read it.
  return std::make_shared<const tandri::GroupInfo>(std::move(info));
}

// Returns a record in every case, so callers must look at the error before they use it. The
// group's own attributes are collected in `ag` and decide that error; each child has a separate
// reader.
std::pair<GroupInfo, pv::Error> Client::parseGroupNode(const Node& groupNode) {
  GroupInfo g;
  AttrUtility ag = groupNode.AttrGetter();
  g.JID = groupJID(ag.string("id"));
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = ag.OptionalInt("size");
  g.AddressingMode = tandri::AddressingMode(ag.OptionalString("addressing_mode"));

  for (const Node& child : groupNode.GetChildren()) {
    AttrUtility cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      g.DisappearingTimer = static_cast<uint32_t>(cag.uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else if (tag == "description") {
      auto [body, hasBody] = child.GetOptionalChildByTag({"body"});
      // Without a body the topic fields stay empty, and the description's attributes are not read,
      // so their absence is not logged either.
      if (hasBody) {
        g.Topic = byteText(body->Content);
        g.TopicID = cag.string("id");
        g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = cag.UnixTime("t");
      }
    } else if (tag == "participant") {
      // Passing `cag` on lets the warning at the end of the loop cover the member's attributes
      // too. The member is kept even when its jid did not read.
      g.Participants.push_back(parseParticipant(cag, child));
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.jid("jid");
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = GroupMemberAddMode(byteText(child.Content));
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "membership_approval_mode") {
      auto [join, found] = child.GetOptionalChildByTag({"group_join"});
      AttrUtility jag = (found ? *join : child).AttrGetter();
      // As in group changes, an element without a state counts as approval required.
      g.IsJoinApprovalRequired = jag.OptionalString("state") != "off";
    } else {
      Log->Debugf("Unknown element in group node %s: %s", g.JID, logText(child));
    }
    if (!cag.ok()) Log->Warnf("Possibly failed to parse %s element in group node: %+v", tag, cag.error());
  }
  // No child touches `ag`, so this error is empty whenever the attributes read before the loop
  // were clean.
  return {std::move(g), ag.error()};
}

// Reads who added us and why from the outer elements and the group itself from the inner one, then
// caches the group. The pairs and phones are returned for the notification handler to store.
pv::Result<Client::GroupNotification> Client::parseGroupCreate(const Node& notification, const Node& create) {
  auto [groupNode, found] = create.GetOptionalChildByTag({"group"});
  if (!found) return pv::fail("group create notification didn't contain group info");
  auto evt = std::make_shared<events::JoinedGroup>();
  AttrUtility cag = create.AttrGetter();
  evt->Reason = cag.OptionalString("reason");
  evt->CreateKey = cag.OptionalString("key");
  evt->Type = cag.OptionalString("type");
  AttrUtility nag = notification.AttrGetter();
  evt->Sender = nag.OptionalJID("participant");
  evt->SenderPN = nag.OptionalJID("participant_pn");
  evt->Notify = nag.OptionalString("notify");
  auto [info, err] = parseGroupNode(*groupNode);
  if (err) return pv::fail(pv::errorf("failed to parse group info in create notification: %w", err));
  // Has to happen before the record is copied and cached, so that the event and the entry agree.
  // With no mode on the group and "lid" on the notification, both get "lid".
  if (info.AddressingMode.empty()) info.AddressingMode = tandri::AddressingMode(nag.OptionalString("addressing_mode"));
  // Assigns only the base part of the event, so the reason, key, type and sender set above are
  // kept.
  static_cast<tandri::GroupInfo&>(*evt) = info;
  auto members = cacheGroupInfo(info, true);
  return GroupNotification{std::move(evt), std::move(members.lids), std::move(members.redactedPhones)};
}

}  // namespace tandri
