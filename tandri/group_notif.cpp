// Group notifications ("w:gp2") and the participant cache that group sending reads.
//
// A notification becomes one event: JoinedGroup for a lone "create" child, else a GroupInfo
// change, which also patches the cached entry of that group (never creates one). Any child with a
// bad or missing required attribute fails the whole notification, and then nothing is patched.
//
// Pairs: every add/remove/promote/demote child contributes its LID/phone-number pairs, in document
// order, so a notification with several of them hands the caller all the pairs to store.
//
// Cache entries are immutable; see groups.hpp.
#include "tandri/client.hpp"

#include "common/format.hpp"
#include "tandri/proto/waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "tandri/proto/waVnameCert/WAWebProtobufsVnameCert.pb.h"

#include <algorithm>

namespace tandri {

namespace {

// A linear search with JID equality, so the caller must bring the address in the same form as the
// list holds it.
bool contains(const std::vector<JID>& list, const JID& j) { return std::find(list.begin(), list.end(), j) != list.end(); }

// Removes the first occurrence by moving the last element into its place.
void swapRemove(std::vector<JID>& list, const JID& j) {
  auto it = std::find(list.begin(), list.end(), j);
  // An absent address leaves the list as it was. Otherwise the order changes: removing b from [a,
  // b, c, d] gives [a, d, c], which is fine here because the lists are only searched and copied as
  // sets of members.
  if (it == list.end()) return;
  *it = list.back();
  // When the match is itself the last element, the line above assigns it to itself and this
  // removes it, so that case needs no branch.
  list.pop_back();
}

}  // namespace

// Only a lone "create" makes a JoinedGroup event. A "create" beside other children goes to the
// change parser, which files it under UnknownChanges. Both paths update the cache before they
// return, but the pairs and redacted phones are only handed back for the caller to store.
pv::Result<Client::GroupNotification> Client::parseGroupNotification(const Node& notification) {
  const NodeList& children = notification.GetChildren();
  if (children.size() == 1 && children[0].Tag == "create") return parseGroupCreate(notification, children[0]);
  auto change = parseGroupChange(notification);
  if (!change) return pv::fail(change.error());
  // Has to come before the next line, which moves the event out of `change`. It runs only after
  // the whole notification has parsed, so a failure halfway cannot leave the cache partly patched.
  updateGroupParticipantCache(*change->event);
  return GroupNotification{std::move(change->event), std::move(change->lids), {}};
}

// Fills one event from all children. The reader of each element collects its errors while the
// fields are read, so values are written first and checked afterwards; on failure the event under
// construction is simply dropped.
pv::Result<Client::GroupChange> Client::parseGroupChange(const Node& notification) {
  auto evt = std::make_shared<events::GroupInfo>();
  std::vector<store::LIDMapping> lids;
  AttrUtility ag = notification.AttrGetter();
  evt->JID = ag.jid("from");
  evt->Notify = ag.OptionalString("notify");
  evt->Sender = ag.OptionalJID("participant");
  evt->SenderPN = ag.OptionalJID("participant_pn");
  evt->Timestamp = ag.UnixTime("t");
  // Only "from" and "t" are required here. A notification without a participant still parses and
  // leaves Sender unset.
  if (!ag.ok()) return pv::fail(pv::errorf("group change doesn't contain required attributes: %w", ag.error()));

  for (const Node& child : notification.GetChildren()) {
    AttrUtility cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    bool members = tag == "add" || tag == "remove" || tag == "promote" || tag == "demote";
    // The group's participant version ids are read from member children only; other kinds of child
    // leave them as they are.
    if (members) {
      evt->PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt->ParticipantVersionID = cag.OptionalString("v_id");
      // parseParticipantList skips an entry without a readable jid and reports nothing, so one bad
      // member does not fail the notification. The pairs are added to those of earlier children.
      auto [jids, pairs] = parseParticipantList(child);
      lids.insert(lids.end(), pairs.begin(), pairs.end());
      if (tag == "add") {
        evt->JoinReason = cag.OptionalString("reason");
        evt->Join = std::move(jids);
      } else if (tag == "remove") {
        evt->Leave = std::move(jids);
      } else if (tag == "promote") {
        evt->Promote = std::move(jids);
      } else {
        evt->Demote = std::move(jids);
      }
    } else if (tag == "locked" || tag == "unlocked") {
      evt->Locked = std::make_shared<GroupLocked>(GroupLocked{tag == "locked"});
    } else if (tag == "announcement" || tag == "not_announcement") {
      // "v_id" is required for both tags. A missing one is recorded in cag and fails the
      // notification at the check that ends the loop body.
      evt->Announce = std::make_shared<GroupAnnounce>(GroupAnnounce{tag == "announcement", cag.string("v_id")});
    } else if (tag == "ephemeral") {
      evt->Ephemeral = std::make_shared<GroupEphemeral>(
          GroupEphemeral{true, static_cast<uint32_t>(cag.uint64("expiration"))});
    } else if (tag == "not_ephemeral") {
      // Turning the timer off needs no attributes; the duration is set to 0.
      evt->Ephemeral = std::make_shared<GroupEphemeral>(GroupEphemeral{false, 0});
    } else if (tag == "subject") {
      auto n = std::make_shared<GroupName>();
      // The new name and its time are required, while who set it is optional and becomes an empty
      // JID when absent.
      n->Name = cag.string("subject");
      n->NameSetAt = cag.UnixTime("s_t");
      n->NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      n->NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt->Name = std::move(n);
    } else if (tag == "description") {
      auto t = std::make_shared<GroupTopic>();
      t->TopicID = cag.string("id");
      // Time and author are taken from the notification, not from the description element. An
      // unknown sender becomes an empty JID.
      t->TopicSetAt = evt->Timestamp;
      t->TopicSetBy = evt->Sender.value_or(JID{});
      // A deletion keeps the topic id but has no body to read, so the text stays empty.
      if (child.GetOptionalChildByTag({"delete"}).second) {
        t->TopicDeleted = true;
      } else {
        auto [body, found] = child.GetOptionalChildByTag({"body"});
        const auto* bytes = found ? std::get_if<Blob>(&body->Content) : nullptr;
        if (!bytes) return pv::fail(pv::errorf("group change description has unexpected body: %s", logText(*body)));
        t->Topic.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      }
      evt->Topic = std::move(t);
    } else if (tag == "delete") {
      evt->Delete = std::make_shared<GroupDelete>(GroupDelete{true, cag.OptionalString("reason")});
    } else if (tag == "invite") {
      // With "code" missing the link is still put together, but the check at the end of this pass
      // then fails the parse, so the incomplete link never leaves this method.
      std::string code = cag.string("code");
      evt->NewInviteLink = "https://" + std::string(GroupInviteLinkHost) + "/" + code;
    } else if (tag == "link" || tag == "unlink") {
      bool link = tag == "link";
      auto lc = std::make_shared<GroupLinkChange>();
      // The two directions name their type attribute differently, and only an unlink must also
      // give a reason. As the attributes are read before the group element, a missing group is
      // reported first.
      lc->Type = GroupLinkChangeType(cag.string(link ? "link_type" : "unlink_type"));
      if (!link) lc->UnlinkReason = GroupUnlinkReason(cag.string("unlink_reason"));
      auto [groupNode, found] = child.GetOptionalChildByTag({"group"});
      if (!found) return pv::fail(makeElementMissingError("group", link ? "group link" : "group unlink"));
      auto target = parseGroupLinkTargetNode(*groupNode);
      if (!target) {
        return pv::fail(pv::errorf(link ? "failed to parse group link node in group change: %w"
                                        : "failed to parse group unlink node in group change: %w",
                                   target.error()));
      }
      lc->Group = std::move(*target);
      (link ? evt->Link : evt->Unlink) = std::move(lc);
    } else if (tag == "membership_approval_mode") {
      // The state may sit on a "group_join" child or on the element itself. Only "off" turns
      // approval off: an absent state reads as "", which differs from "off", so approval counts as
      // on.
      auto [join, found] = child.GetOptionalChildByTag({"group_join"});
      AttrUtility jag = (found ? *join : child).AttrGetter();
      evt->MembershipApprovalMode =
          std::make_shared<GroupMembershipApprovalMode>(GroupMembershipApprovalMode{jag.OptionalString("state") != "off"});
    } else if (tag == "suspended") {
      evt->Suspended = true;
    } else if (tag == "unsuspended") {
      evt->Unsuspended = true;
    } else {
      // An unfamiliar tag is no failure. The whole child is copied into the event so that a
      // handler can still look at it.
      evt->UnknownChanges.push_back(child);
    }
    // One check serves all the branches above, which is why they can read required attributes
    // without testing each one.
    if (!cag.ok()) {
      return pv::fail(pv::errorf("group change %s element doesn't contain required attributes: %w", tag, cag.error()));
    }
  }
  return GroupChange{std::move(evt), std::move(lids)};
}

// Brings an existing entry in line with the event. Joins are applied before leaves, so an address
// in both ends up outside. With members [a, b] and admins [a], a join of c and a leave of a give
// members [c, b] and no admins.
void Client::updateGroupParticipantCache(const events::GroupInfo& change) {
  // Changes such as a new subject or timer touch nothing that the entry holds, so they return
  // without taking the lock.
  if (change.Join.empty() && change.Leave.empty() && change.Promote.empty() && change.Demote.empty() &&
      !change.Announce) {
    return;
  }
  std::lock_guard l(groupCacheLock_);
  auto it = groupCache_.find(change.JID);
  // A group that is not cached needs no patch: the next lookup queries its full member list.
  if (it == groupCache_.end()) return;
  // Senders may still hold the old entry through its shared pointer, so the change is made on a
  // copy and they go on with a consistent list.
  auto next = std::make_shared<groupMetaCache>(*it->second);
  if (change.Announce) next->ReadOnly = change.Announce->IsAnnounce;
  for (const JID& j : change.Join) {
    // The search keeps a repeated or late notification from listing a member twice, which a later
    // single removal would not undo.
    if (!contains(next->Members, j)) next->Members.push_back(j);
  }
  for (const JID& j : change.Leave) {
    swapRemove(next->Members, j);
    // A leaver has to go from both lists: CanSend looks only at Admins and would otherwise still
    // accept the address.
    swapRemove(next->Admins, j);
  }
  for (const JID& j : change.Promote) {
    if (!contains(next->Admins, j)) next->Admins.push_back(j);
  }
  for (const JID& j : change.Demote) swapRemove(next->Admins, j);
  it->second = std::move(next);
}

// Builds the entry from a full group record and replaces whatever was cached. Pass lock = false
// only when the calling thread already holds groupCacheLock_, as getCachedGroupData does.
Client::CachedMembers Client::cacheGroupInfo(const tandri::GroupInfo& info, bool lock) {
  CachedMembers out;
  auto entry = std::make_shared<groupMetaCache>();
  entry->AddressingMode = info.AddressingMode;
  entry->ReadOnly = info.IsAnnounce;
  // Both marks are needed: the default subgroup of a community that is also announcement-only.
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  for (const GroupParticipant& p : info.Participants) {
    entry->Members.push_back(p.JID);
    if (p.IsAdmin || p.IsSuperAdmin) entry->Admins.push_back(p.JID);
    // A pair needs both addresses, and a redacted phone needs a lid to be filed under. Members
    // lacking either still enter the member list above.
    if (!p.PhoneNumber.isEmpty() && !p.LID.isEmpty()) out.lids.push_back({p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.isEmpty()) out.redactedPhones.push_back({p.LID, p.DisplayName});
  }
  // defer_lock creates the guard unlocked. It locks only on request, and its destructor releases
  // only what it locked, so a caller's own lock stays held.
  std::unique_lock l(groupCacheLock_, std::defer_lock);
  if (lock) l.lock();
  // The key is the address in the answer, not the one that was asked for; getCachedGroupData
  // checks for that difference.
  groupCache_[info.JID] = std::move(entry);
  return out;
}

// The lock stays held during the network query, so a second sender to the same group waits and
// then finds the entry in place of asking again. Patches and removals wait too. Nothing called
// from here may take the lock again, hence the `false` passed to getGroupInfo.
pv::Result<GroupMetaRef> Client::getCachedGroupData(const Context& ctx, const JID& group) {
  std::lock_guard l(groupCacheLock_);
  if (auto it = groupCache_.find(group); it != groupCache_.end()) return it->second;
  auto info = getGroupInfo(ctx, group, false);
  if (!info) return pv::fail(info.error());
  // An answer for another group is cached under its own address, which leaves this one unknown.
  auto it = groupCache_.find(group);
  if (it == groupCache_.end()) {
    return pv::fail(pv::errorf("group info query for %s was answered for %s", group, (*info)->JID));
  }
  // The shared pointer is copied into the result before the guard is released, so the entry stays
  // alive for the caller even if it is replaced at once.
  return it->second;
}

// The next lookup queries the group anew. Entries already handed out stay valid, and an unknown
// group is a no-op.
void Client::forgetCachedGroupData(const JID& group) {
  std::lock_guard l(groupCacheLock_);
  groupCache_.erase(group);
}

// The seams live in the client and are only called through it, so they hold it by `this`.
void Client::installLookupSeams() {
  // The member list is copied out, while canSend captures the entry itself. Both therefore come
  // from the same snapshot, and a patch during the send does not change the answer.
  sendState.getCachedGroupData = [this](const Context& ctx, const JID& group) -> pv::Result<groupSendData> {
    auto entry = getCachedGroupData(ctx, group);
    if (!entry) return pv::fail(entry.error());
    GroupMetaRef e = *entry;
    groupSendData d;
    d.members = e->Members;
    d.addressingMode = e->AddressingMode;
    d.communityAnnouncementGroup = e->CommunityAnnouncementGroup;
    d.canSend = [e](const JID& sender, const WAWebProtobufsE2E::Message& msg) { return e->CanSend(sender, msg); };
    return d;
  };
  sendState.dropCachedGroupData = [this](const JID& group) { forgetCachedGroupData(group); };
  sendState.encryptWASAMessage = [this](const Context& ctx, const JID& bot, const std::string& id,
                                        const WAWebProtobufsE2E::Message& msg) { return encryptWASAMessage(ctx, bot, id, msg); };

  // "w:gp2": the pairs and redacted phones the notification reveals are stored before its event
  // goes out; a failed event handler withholds a synchronous acknowledgement.
  SetNotificationHandler("w:gp2", [this](const Context& ctx, const NodeRef& node) {
    auto parsed = parseGroupNotification(*node);
    if (!parsed) {
      Log->Errorf("Failed to parse group notification: %v", parsed.error());
      return false;
    }
    // The cache has already been updated by the parser. A failed write is only logged, and the
    // event still goes out.
    if (!parsed->lids.empty()) {
      if (auto st = Store->LIDs->PutManyLIDMappings(ctx, parsed->lids); !st)
        Log->Errorf("Failed to store LID mappings from group notification: %v", st.error());
    }
    // Only the create path fills this list; for a group change it is empty.
    if (!parsed->redactedPhones.empty()) {
      if (auto st = Store->Contacts->PutManyRedactedPhones(ctx, std::move(parsed->redactedPhones)); !st)
        Log->Warnf("Failed to store redacted phones from group notification: %v", st.error());
    }
    return dispatchEvent(parsed->event);
  });
  // What the receiving road learns of names and privacy.
  RecvHooks.pushNameSeen = [this](const Context& ctx, const MessageInfo& info, const std::string& name) {
    updatePushName(ctx, info.Sender, info.SenderAlt, std::make_shared<const MessageInfo>(info), name);
  };
  // A business name is stored only from a certificate that a trusted issuer signed: anyone can
  // put a certificate naming any business on a message.
  RecvHooks.verifiedNameSeen = [this](const Context& ctx, const MessageInfo& info, const std::string& name) {
    // The null test has to stay first, as the second operand dereferences the certificate.
    if (!info.VerifiedName || !verifiedNameChecks(*info.VerifiedName, verifiedNameTrust())) {
      Log->Debugf("Not storing business name of %s: %v", info.Sender, ErrVerifiedNameUnchecked);
      return;
    }
    updateBusinessName(ctx, info.Sender, info.SenderAlt, std::make_shared<const MessageInfo>(info), name);
  };
  // Asks for the settings each time the hook runs, so a changed setting takes effect without
  // installing the hook again.
  RecvHooks.readReceiptsPrivacy = [this](const Context& ctx) { return GetPrivacySettings(ctx).ReadReceipts.str(); };
}

}  // namespace tandri
