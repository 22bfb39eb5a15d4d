// Group elements, group notifications and the participant cache, without a connection; the group
// info query itself runs against the loopback server.
#include "tandri/tests/lookups_fixture.hpp"

#include "tandri/binary/node_text.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"

#include <functional>

// Case tables leave their trailing fields at the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandri::lookuptest {
namespace {

// Takes its parts by value and moves them into the node, so a temporary passed by a case is not
// copied again. Left-out attributes and content give the bare element that flag-like children such
// as "locked" need.
Node el(std::string tag, AttrMap attrs = {}, NodeContent content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}
// Wraps text as byte content, the form in which the cases pass a description body and the member
// add mode. Attribute values stay plain strings or JIDs, so the two must not be swapped when a
// case is added.
Blob bytes(std::string_view s) { return Blob(pv::Bytes(s.begin(), s.end())); }
// Reduces a time point to whole seconds since the epoch, the unit of the "t", "s_t" and "creation"
// attributes, so an expected value can be written as the same number the node carries.
int64_t unix(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The A and B constants are each one member under two addresses, a LID and a phone number, and the
// expected LID mappings below rest on that pairing.
const JID lidA = jid("111@lid"), pnA = jid("5550001@s.whatsapp.net");
const JID pnB = jid("5550002@s.whatsapp.net"), lidB = jid("222@lid");
// C has only a phone number here, which makes it the member for whom no mapping can come out
// unless a case supplies a LID itself.
const JID pnC = jid("5550003@s.whatsapp.net");

using Groups = ClientFixture;

// Runs parseGroupNode over single group elements, with one check per case. The log counts at the
// end cover the whole table, so a new case with an incomplete ephemeral element or an unknown
// child can change them.
TEST_F(Groups, GroupElementTable) {
  struct Case {
    const char* name;
    Node group;
    std::function<void(const GroupInfo&)> check;
    // Says only whether an error is expected beside the group. The check runs either way, because
    // the parser hands back what it has read even when it reports an error.
    bool fails = false;
  };
  // One element carrying every attribute and child at once, including combinations such as a
  // parent that also has a linked parent. Each child must set its own field without disturbing
  // another's, and "something_new" must be logged and passed over.
  Node full = el("group",
                 AttrMap{{"id", "123-456"}, {"creator", lidA}, {"creator_pn", pnA}, {"subject", "Club"},
                         {"s_t", "100"}, {"s_o", pnB}, {"creation", "90"}, {"creator_country_code", "49"},
                         {"a_v_id", "av"}, {"p_v_id", "pv"}, {"size", "3"}, {"addressing_mode", "lid"}},
                 NodeList{
                     el("locked"),
                     el("parent", AttrMap{{"default_membership_approval_mode", "request_required"}}),
                     el("ephemeral", AttrMap{{"expiration", "604800"}}),
                     el("incognito"),
                     el("description", AttrMap{{"id", "T1"}, {"participant", pnB}, {"t", "95"}},
                        NodeList{el("body", {}, bytes("About us"))}),
                     el("participant", AttrMap{{"jid", lidA}, {"type", "superadmin"}, {"phone_number", pnA},
                                               {"display_name", "+49 ••• 01"}}),
                     el("participant", AttrMap{{"jid", pnB}, {"type", "admin"}, {"lid", lidB}}),
                     el("participant", AttrMap{{"jid", pnC}, {"error", "403"}},
                        NodeList{el("add_request", AttrMap{{"code", "ABC"}, {"expiration", "500"}})}),
                     el("announcement"),
                     el("linked_parent", AttrMap{{"jid", jid("999@g.us")}}),
                     el("member_add_mode", {}, bytes("admin_add")),
                     el("default_sub_group"),
                     el("membership_approval_mode", {}, NodeList{el("group_join", AttrMap{{"state", "off"}})}),
                     el("something_new"),
                 });
  std::vector<Case> cases = {
      {"no children", el("group", AttrMap{{"id", "1"}}),
       [](const GroupInfo& g) {
         EXPECT_EQ(g.JID, jid("1@g.us"));
         EXPECT_TRUE(g.Participants.empty());
         EXPECT_FALSE(g.IsLocked || g.IsAnnounce || g.IsEphemeral || g.IsParent || g.IsJoinApprovalRequired);
       }},
      {"every attribute and child", full,
       [](const GroupInfo& g) {
         EXPECT_EQ(g.JID, jid("123-456@g.us"));
         EXPECT_EQ(g.OwnerJID, lidA);
         EXPECT_EQ(g.OwnerPN, pnA);
         EXPECT_EQ(g.Name, "Club");
         EXPECT_EQ(unix(g.NameSetAt), 100);
         EXPECT_EQ(g.NameSetBy, pnB);
         EXPECT_EQ(unix(g.GroupCreated), 90);
         EXPECT_EQ(g.CreatorCountryCode, "49");
         EXPECT_EQ(g.AnnounceVersionID, "av");
         EXPECT_EQ(g.ParticipantVersionID, "pv");
         // Comes from the size attribute and not from counting the list. Both are 3 here, so this
         // line alone would not tell the two apart.
         EXPECT_EQ(g.ParticipantCount, 3);
         EXPECT_EQ(g.AddressingMode, AddressingModeLID);
         EXPECT_TRUE(g.IsLocked);
         EXPECT_TRUE(g.IsParent);
         EXPECT_EQ(g.DefaultMembershipApprovalMode, "request_required");
         EXPECT_TRUE(g.IsEphemeral);
         EXPECT_EQ(g.DisappearingTimer, 604800u);
         EXPECT_TRUE(g.IsIncognito);
         EXPECT_EQ(g.Topic, "About us");
         EXPECT_EQ(g.TopicID, "T1");
         EXPECT_EQ(g.TopicSetBy, pnB);
         EXPECT_EQ(unix(g.TopicSetAt), 95);
         // An ASSERT inside a check leaves only that lambda. It keeps the indexing below in
         // bounds, and the loop still goes on to the next case.
         ASSERT_EQ(g.Participants.size(), 3u);
         const auto& a = g.Participants[0];
         // The single type "superadmin" sets both flags, so code that asks only for IsAdmin also
         // finds super admins. The next member, of type "admin", gets the first flag alone.
         EXPECT_TRUE(a.IsAdmin && a.IsSuperAdmin);
         EXPECT_EQ(a.LID, lidA);
         EXPECT_EQ(a.PhoneNumber, pnA);
         EXPECT_EQ(a.DisplayName, "+49 ••• 01");
         const auto& b = g.Participants[1];
         EXPECT_TRUE(b.IsAdmin);
         EXPECT_FALSE(b.IsSuperAdmin);
         // This member's jid is itself a phone number, so PhoneNumber is taken from it and the LID
         // from the "lid" attribute. For the first member it is the other way round: jid gives the
         // LID and "phone_number" the number.
         EXPECT_EQ(b.PhoneNumber, pnB);
         EXPECT_EQ(b.LID, lidB);
         const auto& c = g.Participants[2];
         EXPECT_FALSE(c.IsAdmin);
         // A participant with an error code stays in the list, and its add_request child is read
         // as well: code "ABC", expiring at second 500.
         EXPECT_EQ(c.Error, 403);
         ASSERT_TRUE(c.AddRequest);
         EXPECT_EQ(c.AddRequest->Code, "ABC");
         EXPECT_EQ(unix(c.AddRequest->Expiration), 500);
         EXPECT_TRUE(g.IsAnnounce);
         EXPECT_EQ(g.LinkedParentJID, jid("999@g.us"));
         EXPECT_EQ(g.MemberAddMode, "admin_add");
         EXPECT_TRUE(g.IsDefaultSubGroup);
         // The approval element is present, but its group_join child says "off", and the state
         // wins over mere presence. The following case leaves the state out, and then presence is
         // enough to require approval.
         EXPECT_FALSE(g.IsJoinApprovalRequired);
       }},
      {"approval mode without a state",
       el("group", AttrMap{{"id", "1"}}, NodeList{el("membership_approval_mode", {}, NodeList{el("group_join")})}),
       [](const GroupInfo& g) { EXPECT_TRUE(g.IsJoinApprovalRequired); }},
      {"approval mode read from the element itself",
       el("group", AttrMap{{"id", "1"}}, NodeList{el("membership_approval_mode", AttrMap{{"state", "off"}})}),
       [](const GroupInfo& g) { EXPECT_FALSE(g.IsJoinApprovalRequired); }},
      {"description without body",
       el("group", AttrMap{{"id", "1"}}, NodeList{el("description", AttrMap{{"id", "T"}, {"t", "5"}})}),
       [](const GroupInfo& g) {
         EXPECT_EQ(g.Topic, "");
         // Without a body the whole description is passed over: the id "T" was given and still
         // does not show up as TopicID.
         EXPECT_EQ(g.TopicID, "");
       }},
      {"ephemeral without expiration still ephemeral",
       el("group", AttrMap{{"id", "1"}}, NodeList{el("ephemeral")}),
       [](const GroupInfo& g) {
         // The flag is set by the element's presence. Only the timer falls back to 0, and the
         // parse as a whole still succeeds, leaving just the warning counted after the loop.
         EXPECT_TRUE(g.IsEphemeral);
         EXPECT_EQ(g.DisappearingTimer, 0u);
       }},
      {"participant jid as text is an attribute error of the child only",
       el("group", AttrMap{{"id", "1"}}, NodeList{el("participant", AttrMap{{"jid", "5550001@s.whatsapp.net"}})}),
       [](const GroupInfo& g) { ASSERT_EQ(g.Participants.size(), 1u); }},
      {"missing id", el("group", AttrMap{{"subject", "x"}}), [](const GroupInfo& g) { EXPECT_EQ(g.Name, "x"); }, true},
      {"mistyped creator", el("group", AttrMap{{"id", "1"}, {"creator", "text"}}), [](const GroupInfo&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Group and error come back side by side and not as one or the other, which is how the
    // "missing id" case can still find the name "x" next to its error.
    auto [info, err] = cli->parseGroupNode(c.group);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << (err ? err.message() : "");
    c.check(info);
  }
  // One warning for the whole table: the full element has an expiration of 604800 and parses
  // quietly, and only the bare ephemeral element is reported.
  EXPECT_EQ(log->count("Possibly failed to parse ephemeral element in group node: [", Logger::Level::Warn), 1u);
  // The line names the group by its complete JID, so the id has to be resolved before the children
  // are walked.
  EXPECT_EQ(log->count("Unknown element in group node 123-456@g.us: <something_new", Logger::Level::Debug), 1u);
}

// Members as the cache keeps them, and what a full record reveals for the stores.
TEST_F(Groups, CacheFromGroupRecord) {
  // Builds a record by hand, caches it, and then looks at it from three sides: what is returned
  // for the stores, the cached entry, and the view the sending code receives.
  GroupInfo g;
  g.JID = jid("1@g.us");
  g.AddressingMode = AddressingModeLID;
  g.IsAnnounce = true;
  g.IsDefaultSubGroup = true;
  // The values run JID, phone number, LID, admin, super admin, display name. Member one has
  // everything, member two lacks a phone number and a display name, and member three lacks a LID,
  // so each misses a different requirement below.
  g.Participants = {{lidA, pnA, lidA, true, true, "+1 •• 1"}, {lidB, {}, lidB, false, false, ""},
                    {pnC, pnC, {}, true, false, "ignored without LID"}};
  auto out = cli->cacheGroupInfo(g, true);
  // A mapping needs both halves. Only A has a phone number and a LID; B's record has no number and
  // C's has no LID.
  ASSERT_EQ(out.lids.size(), 1u);
  EXPECT_EQ(out.lids[0].LID, lidA);
  EXPECT_EQ(out.lids[0].PN, pnA);
  // A redacted phone is kept under the member's LID and needs a display name that is not empty.
  // That leaves A alone, since B's name is empty and C has no LID to file it under.
  ASSERT_EQ(out.redactedPhones.size(), 1u);
  EXPECT_EQ(out.redactedPhones[0].JID, lidA);
  EXPECT_EQ(out.redactedPhones[0].RedactedPhone, "+1 •• 1");
  // There is no connection in this test, so a successful read shows that the entry came from the
  // cache and not from a query.
  auto e = cli->getCachedGroupData(bg, g.JID).value();
  // Members and admins keep the record's order, and a member is listed under the record's main
  // JID, so LIDs and phone numbers may stand in one list.
  EXPECT_EQ(e->Members, (std::vector<JID>{lidA, lidB, pnC}));
  EXPECT_EQ(e->Admins, (std::vector<JID>{lidA, pnC}));
  EXPECT_TRUE(e->ReadOnly);
  EXPECT_TRUE(e->CommunityAnnouncementGroup);
  EXPECT_EQ(e->AddressingMode, AddressingModeLID);

  // What the sending road gets through its seam: only admins may send in announcement mode,
  // except the kinds every member may send.
  auto d = cli->sendState.getCachedGroupData(bg, g.JID).value();
  EXPECT_EQ(d.members, e->Members);
  EXPECT_TRUE(d.communityAnnouncementGroup);
  WAWebProtobufsE2E::Message text, reaction;
  text.set_conversation("hi");
  reaction.mutable_reactionmessage()->set_text("+");
  // The sender carries a ":3" part while the admin list holds plain 111@lid. The comparison has to
  // ignore that part, or an admin could not send here.
  EXPECT_TRUE(d.canSend(jid("111:3@lid"), text));
  EXPECT_FALSE(d.canSend(lidB, text));
  // The same non-admin was refused for text one line above; the kind of message alone changes the
  // answer to yes.
  EXPECT_TRUE(d.canSend(lidB, reaction));
  cli->sendState.dropCachedGroupData(g.JID);
  EXPECT_FALSE(cli->getCachedGroupData(bg, g.JID));  // gone: a fetch is tried, without a connection
}

Node notification(NodeList children, AttrMap extra = {}) {
  AttrMap a{{"from", jid("1@g.us")}, {"t", "1700000000"}, {"participant", pnA}, {"notify", "Ann"}};
  for (const auto& [k, v] : extra) a.set(k, v);
  return el("notification", std::move(a), std::move(children));
}
// Builds a membership change with both version ids already in place, so cases about members need
// not repeat them. Extra attributes such as a reason are set afterwards and may override them.
Node members(std::string tag, std::vector<Node> parts, AttrMap extra = {}) {
  AttrMap a{{"v_id", "v2"}, {"prev_v_id", "v1"}};
  for (const auto& [k, v] : extra) a.set(k, v);
  return el(std::move(tag), std::move(a), NodeList(parts.begin(), parts.end()));
}
// Passes the jid as a JID value and not as text. The difference matters, since the change parser
// skips participants whose jid attribute is a string.
Node part(const JID& j, AttrMap extra = {}) {
  AttrMap a{{"jid", j}};
  for (const auto& [k, v] : extra) a.set(k, v);
  return el("participant", std::move(a));
}

// Feeds single notifications to parseGroupNotification and checks either the event with its LID
// mappings or the start of the error text. A notification may hold several children, and they all
// fill the same event.
TEST_F(Groups, NotificationTable) {
  using GI = events::GroupInfo;
  struct Case {
    const char* name;
    Node notification;
    std::function<void(const GI&, const std::vector<store::LIDMapping>&)> check;
    // When this is set the loop never calls check, so failing cases may leave check as nullptr. A
    // successful case must supply one.
    std::string error;  // expected error text (prefix); empty: success
  };
  // Renders mappings as "lid=phone" text in the order received, so a wrong pair or a wrong order
  // is readable in the failure output.
  auto pairs = [](const std::vector<store::LIDMapping>& got) {
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(m.LID.toString() + "=" + m.PN.toString());
    return out;
  };
  std::vector<Case> cases = {
      {"add with reason", notification({members("add", {part(lidA, {{"phone_number", pnA}}), part(pnC)}, {{"reason", "invite"}})}),
       [&](const GI& e, const auto& lids) {
         EXPECT_EQ(e.JID, jid("1@g.us"));
         EXPECT_EQ(e.Notify, "Ann");
         EXPECT_EQ(e.Sender, pnA);
         // Filled only from a "participant_pn" attribute, which the default notification does not
         // have; the create test supplies one.
         EXPECT_FALSE(e.SenderPN);
         EXPECT_EQ(unix(e.Timestamp), 1700000000);
         EXPECT_EQ(e.Join, (std::vector<JID>{lidA, pnC}));
         EXPECT_EQ(e.JoinReason, "invite");
         EXPECT_EQ(e.ParticipantVersionID, "v2");
         EXPECT_EQ(e.PrevParticipantVersionID, "v1");
         // Two members join but one mapping comes out: A's participant carries a phone number
         // beside its LID, while C's has only its own jid.
         EXPECT_EQ(pairs(lids), std::vector<std::string>{"111@lid=5550001@s.whatsapp.net"});
       }},
      {"remove", notification({members("remove", {part(pnB, {{"lid", lidB}})})}),
       [&](const GI& e, const auto& lids) {
         EXPECT_EQ(e.Leave, std::vector<JID>{pnB});
         // Here the jid is the phone number and "lid" the extra attribute, the reverse of the add
         // case. The mapping must still come out with the LID first.
         EXPECT_EQ(pairs(lids), std::vector<std::string>{"222@lid=5550002@s.whatsapp.net"});
       }},
      {"promote", notification({members("promote", {part(lidA)})}),
       [](const GI& e, const auto& lids) {
         EXPECT_EQ(e.Promote, std::vector<JID>{lidA});
         EXPECT_TRUE(lids.empty());
       }},
      {"demote", notification({members("demote", {part(pnB)})}),
       [](const GI& e, const auto&) { EXPECT_EQ(e.Demote, std::vector<JID>{pnB}); }},
      {"several membership changes return the pairs of all",
       notification({members("add", {part(lidA, {{"phone_number", pnA}})}), members("promote", {part(pnB, {{"lid", lidB}})}),
                     members("remove", {part(jid("333@lid"), {{"phone_number", pnC}})})}),
       [&](const GI& e, const auto& lids) {
         EXPECT_EQ(e.Join.size(), 1u);
         EXPECT_EQ(e.Promote.size(), 1u);
         EXPECT_EQ(e.Leave.size(), 1u);
         // Mappings accumulate over the children in their order: add, promote, remove. Replacing
         // the list at each child would leave only 333@lid.
         EXPECT_EQ(pairs(lids), (std::vector<std::string>{"111@lid=5550001@s.whatsapp.net", "222@lid=5550002@s.whatsapp.net",
                                                          "333@lid=5550003@s.whatsapp.net"}));
       }},
      {"participant list skips text jids and other tags",
       notification({el("add", {}, NodeList{el("participant", AttrMap{{"jid", "111@lid"}}), el("other", AttrMap{{"jid", lidA}}), part(lidB)})}),
       [](const GI& e, const auto&) { EXPECT_EQ(e.Join, std::vector<JID>{lidB}); }},
      {"locked then unlocked: the later wins", notification({el("locked"), el("unlocked")}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Locked);
         // Both elements write the same field, so processing order decides. Reading "unlocked"
         // first would leave the group marked as locked.
         EXPECT_FALSE(e.Locked->IsLocked);
       }},
      {"announcement", notification({el("announcement", AttrMap{{"v_id", "9"}})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Announce);
         EXPECT_TRUE(e.Announce->IsAnnounce);
         EXPECT_EQ(e.Announce->AnnounceVersionID, "9");
       }},
      {"ephemeral", notification({el("ephemeral", AttrMap{{"expiration", "86400"}})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Ephemeral);
         EXPECT_EQ(e.Ephemeral->DisappearingTimer, 86400u);
       }},
      {"not_ephemeral", notification({el("not_ephemeral")}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Ephemeral);
         // The field must be present and false: a set value with a false flag means "switched
         // off", while an absent one means the notification said nothing about it.
         EXPECT_FALSE(e.Ephemeral->IsEphemeral);
       }},
      {"subject", notification({el("subject", AttrMap{{"subject", "New"}, {"s_t", "7"}, {"s_o", lidA}, {"s_o_pn", pnA}})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Name);
         EXPECT_EQ(e.Name->Name, "New");
         EXPECT_EQ(unix(e.Name->NameSetAt), 7);
         EXPECT_EQ(e.Name->NameSetBy, lidA);
         EXPECT_EQ(e.Name->NameSetByPN, pnA);
       }},
      {"description", notification({el("description", AttrMap{{"id", "D"}}, NodeList{el("body", {}, bytes("Hi"))})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Topic);
         EXPECT_EQ(e.Topic->Topic, "Hi");
         EXPECT_EQ(e.Topic->TopicID, "D");
         // The description element names neither an author nor a time, so both are taken from the
         // notification: its participant, A's phone number, and its "t" of 1700000000.
         EXPECT_EQ(e.Topic->TopicSetBy, pnA);
         EXPECT_EQ(unix(e.Topic->TopicSetAt), 1700000000);
       }},
      {"description deleted", notification({el("description", AttrMap{{"id", "D"}}, NodeList{el("delete")})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Topic);
         // A delete child is its own state and not just an empty text, so a reader of the event
         // can tell a removed description from one set to nothing.
         EXPECT_TRUE(e.Topic->TopicDeleted);
         EXPECT_EQ(e.Topic->Topic, "");
       }},
      {"delete", notification({el("delete", AttrMap{{"reason", "admin"}})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Delete);
         EXPECT_TRUE(e.Delete->Deleted);
         EXPECT_EQ(e.Delete->DeleteReason, "admin");
       }},
      {"invite", notification({el("invite", AttrMap{{"code", "AbC"}})}),
       [](const GI& e, const auto&) { EXPECT_EQ(e.NewInviteLink, "https://chat.whatsapp.com/AbC"); }},
      {"link", notification({el("link", AttrMap{{"link_type", "sub_group"}}),
                             }),
       nullptr, "missing <group> element in group link"},
      {"link with group", notification({el("link", AttrMap{{"link_type", "sub_group"}},
                                           NodeList{el("group", AttrMap{{"id", "77"}, {"subject", "Sub"}, {"s_t", "3"}}, NodeList{el("default_sub_group")})})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Link);
         EXPECT_EQ(e.Link->Type, "sub_group");
         EXPECT_EQ(e.Link->Group.JID, jid("77@g.us"));
         EXPECT_EQ(e.Link->Group.Name, "Sub");
         EXPECT_TRUE(e.Link->Group.IsDefaultSubGroup);
       }},
      {"unlink with group jid", notification({el("unlink", AttrMap{{"unlink_type", "sub_group"}, {"unlink_reason", "delete"}},
                                                 NodeList{el("group", AttrMap{{"jid", jid("78@g.us")}})})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.Unlink);
         EXPECT_EQ(e.Unlink->UnlinkReason, "delete");
         // This group element gives a full "jid" and no "id", and is accepted. The next case has
         // neither, and its error names the missing 'id'.
         EXPECT_EQ(e.Unlink->Group.JID, jid("78@g.us"));
       }},
      {"unlink group without id or jid",
       notification({el("unlink", AttrMap{{"unlink_type", "t"}, {"unlink_reason", "r"}}, NodeList{el("group")})}), nullptr,
       "failed to parse group unlink node in group change: [didn't find required attribute 'id'"},
      {"membership approval", notification({el("membership_approval_mode", {}, NodeList{el("group_join", AttrMap{{"state", "on"}})})}),
       [](const GI& e, const auto&) {
         ASSERT_TRUE(e.MembershipApprovalMode);
         EXPECT_TRUE(e.MembershipApprovalMode->IsJoinApprovalRequired);
       }},
      {"suspended and unsuspended", notification({el("suspended"), el("unsuspended")}),
       [](const GI& e, const auto&) { EXPECT_TRUE(e.Suspended && e.Unsuspended); }},
      {"unknown child and a create beside others", notification({el("whatever"), el("create")}),
       [](const GI& e, const auto&) {
         // A create is treated as a group creation only when it is the sole child. Beside others
         // it lands among the unknown changes, in child order, and the result stays a GroupInfo
         // event.
         ASSERT_EQ(e.UnknownChanges.size(), 2u);
         EXPECT_EQ(e.UnknownChanges[1].Tag, "create");
       }},
      {"missing t", el("notification", AttrMap{{"from", jid("1@g.us")}}, NodeList{el("locked")}), nullptr,
       "group change doesn't contain required attributes: ["},
      {"invite without code", notification({el("invite")}), nullptr,
       "group change invite element doesn't contain required attributes: ["},
      {"announcement without v_id", notification({el("announcement")}), nullptr,
       "group change announcement element doesn't contain required attributes: ["},
      {"description with neither delete nor byte body", notification({el("description", AttrMap{{"id", "D"}})}), nullptr,
       "group change description has unexpected body: "},
      {"a failing child discards the whole change", notification({members("add", {part(lidA)}), el("invite")}), nullptr,
       "group change invite element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli->parseGroupNotification(c.notification);
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      // Compares only as many characters as the case gives, because several messages continue with
      // the offending node or a list of attribute errors.
      EXPECT_EQ(res.error().message().substr(0, c.error.size()), c.error) << res.error().message();
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    // The result holds a general event. Asking for it as GroupInfo yields null for another kind,
    // such as the JoinedGroup that a lone create produces, hence the check before it is
    // dereferenced.
    const auto* e = res->event->as<events::GroupInfo>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(res->redactedPhones.empty());
    c.check(*e, res->lids);
  }
}

// A create as the only child gives a JoinedGroup event built from the nested group element. The
// same call fills the participant cache and returns the mapping and redacted phone found in the
// member list.
TEST_F(Groups, CreateNotification) {
  Node create = el("create", AttrMap{{"reason", "invite"}, {"key", "K"}, {"type", "new"}},
                   NodeList{el("group", AttrMap{{"id", "5"}, {"subject", "Fresh"}},
                               NodeList{part(lidA, {{"phone_number", pnA}, {"display_name", "+1 •• 1"}, {"type", "admin"}})})});
  auto res = cli->parseGroupNotification(notification({create}, {{"addressing_mode", "lid"}, {"participant_pn", pnB}}));
  ASSERT_TRUE(res) << res.error().message();
  const auto* j = res->event->as<events::JoinedGroup>();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Reason, "invite");
  EXPECT_EQ(j->CreateKey, "K");
  EXPECT_EQ(j->Type, "new");
  EXPECT_EQ(j->Sender, pnA);
  EXPECT_EQ(j->SenderPN, pnB);
  EXPECT_EQ(j->Notify, "Ann");
  EXPECT_EQ(j->Name, "Fresh");
  EXPECT_EQ(j->AddressingMode, AddressingModeLID);  // taken from the notification
  ASSERT_EQ(res->lids.size(), 1u);
  ASSERT_EQ(res->redactedPhones.size(), 1u);
  auto cached = cli->getCachedGroupData(bg, jid("5@g.us"));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->Admins, std::vector<JID>{lidA});

  // The bare create that counted as an unknown change beside another child is an error when it
  // stands alone, because a creation without its group has nothing to report.
  auto noGroup = cli->parseGroupNotification(notification({el("create")}));
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().message(), "group create notification didn't contain group info");
  auto badGroup = cli->parseGroupNotification(notification({el("create", {}, NodeList{el("group")})}));
  ASSERT_FALSE(badGroup);
  EXPECT_EQ(badGroup.error().message(),
            "failed to parse group info in create notification: [didn't find required attribute 'id']");
}

// Applies a chain of notifications to one cached group. The steps build on each other, so
// inserting or reordering one changes the expected lists of all that follow it.
TEST_F(Groups, NotificationsPatchTheParticipantCache) {
  const JID a = lidA, b = pnB, c = pnC, d = jid("444@lid");
  GroupInfo g;
  g.JID = jid("1@g.us");
  g.IsAnnounce = true;
  g.IsDefaultSubGroup = true;
  g.Participants = {{a, {}, a, true, false, ""}, {b, b, {}, false, false, ""}, {c, c, {}, false, false, ""}};
  (void)cli->cacheGroupInfo(g, true);
  // Reads the entry anew each time. A pointer kept from an earlier read would go on showing the
  // old lists, as the checks on "before" confirm.
  auto entry = [&] { return cli->getCachedGroupData(bg, g.JID).value(); };
  auto before = entry();

  struct Step {
    const char* name;
    Node notification;
    // Full expected lists after the step, compared with their order. Order matters because a
    // removal fills the gap with the last member: {a, b, c, d} without a becomes {d, b, c}, not
    // {b, c, d}.
    std::vector<JID> members, admins;
    bool readOnly;
  };
  std::vector<Step> steps = {
      {"join of a member already there changes nothing", notification({members("add", {part(b)})}), {a, b, c}, {a}, true},
      {"promote of an admin changes nothing", notification({members("promote", {part(a)})}), {a, b, c}, {a}, true},
      {"join appends", notification({members("add", {part(d)})}), {a, b, c, d}, {a}, true},
      {"promote appends", notification({members("promote", {part(c)})}), {a, b, c, d}, {a, c}, true},
      {"remove of the first moves the last into its place and leaves the admins",
       notification({members("remove", {part(a)})}), {d, b, c}, {c}, true},
      {"demote", notification({members("demote", {part(c)})}), {d, b, c}, {}, true},
      {"not_announcement clears read-only", notification({el("not_announcement", AttrMap{{"v_id", "2"}})}), {d, b, c}, {}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(cli->parseGroupNotification(s.notification));
    auto e = entry();
    EXPECT_EQ(e->Members, s.members);
    EXPECT_EQ(e->Admins, s.admins);
    EXPECT_EQ(e->ReadOnly, s.readOnly);
    // Stays true through every step: the patches touch members, admins and the read-only flag, and
    // must carry the rest of the entry over unchanged.
    EXPECT_TRUE(e->CommunityAnnouncementGroup);
  }
  // An entry handed out earlier is never changed underneath its reader.
  EXPECT_EQ(before->Members, (std::vector<JID>{a, b, c}));
  EXPECT_TRUE(before->ReadOnly);

  // A group without an entry is not patched, and not fetched (there is no connection: a fetch
  // would fail, and only the read below tries one).
  ASSERT_TRUE(cli->parseGroupNotification(notification({members("add", {part(a)})}, {{"from", jid("2@g.us")}})));
  auto other = cli->getCachedGroupData(bg, jid("2@g.us"));
  ASSERT_FALSE(other);
  // The kind of error is what proves the point. A patched entry would have been returned, and "not
  // connected" shows that the read found none and went on to query.
  EXPECT_TRUE(pv::is(other.error(), ErrNotConnected)) << other.error().message();
}

// Scripts one reply per group address and then asks for each. A successful GetGroupInfo also
// writes to the LID and contact stores and fills the cache that the last part of the test reads.
TEST_F(Groups, InfoQueryAgainstServer) {
  connect();
  const JID group = jid("123@g.us");
  lookups->answer("w:g2", "123@g.us",
                  el("group", AttrMap{{"id", "123"}, {"subject", "Club"}},
                     NodeList{part(lidA, {{"phone_number", pnA}, {"display_name", "+1 •• 1"}})}));
  lookups->fail("w:g2", "403@g.us", 403, "forbidden");
  lookups->answerEmpty("w:g2", "0@g.us");
  // Asked about group 9, the server answers with group 10. The mismatch is used at the end of the
  // test.
  lookups->answer("w:g2", "9@g.us", el("group", AttrMap{{"id", "10"}}));

  auto info = cli->GetGroupInfo(bg, group);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->Name, "Club");
  auto q = lastQuery("w:g2");
  ASSERT_TRUE(q);
  // Searches the logged text of the request actually sent, which fixes both the element name and
  // its "interactive" attribute.
  EXPECT_EQ(Client::logText(*q).find("<query request=\"interactive\"/>") != std::string::npos, true) << Client::logText(*q);
  // The pair and the redacted phone went to the stores.
  EXPECT_EQ(device->LIDs->GetPNForLID(bg, lidA).value(), pnA);
  EXPECT_EQ(device->Contacts->GetContact(bg, lidA).value().RedactedPhone, "+1 •• 1");

  // No reply was scripted for this address, and the request comes back as not found.
  auto missing = cli->GetGroupInfo(bg, jid("404@g.us"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "that group does not exist");
  EXPECT_TRUE(pv::is(missing.error(), ErrGroupNotFound));
  // The readable message replaces the server's text, but the underlying query error stays
  // reachable, so callers may test for either the group error or the general not-found error.
  EXPECT_TRUE(matches(missing.error(), ErrIQNotFound));
  auto forbidden = cli->GetGroupInfo(bg, jid("403@g.us"));
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(pv::is(forbidden.error(), ErrNotInGroup));
  EXPECT_EQ(forbidden.error().message(), "you're not participating in that group");
  auto empty = cli->GetGroupInfo(bg, jid("0@g.us"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing <group> element in response to group info query");

  // The cached read: the query ran once above; another group's answer is a failure, not a
  // missing entry.
  int before = lookups->count("w:g2");
  ASSERT_TRUE(cli->getCachedGroupData(bg, group));
  EXPECT_EQ(lookups->count("w:g2"), before);
  auto wrong = cli->getCachedGroupData(bg, jid("9@g.us"));
  ASSERT_FALSE(wrong);
  // Without comparing the ids, members of group 10 could be used for a message to group 9. The
  // error names both groups.
  EXPECT_EQ(wrong.error().message(), "group info query for 9@g.us was answered for 10@g.us");
}

// Senders that need the same uncached group wait for one query under the cache lock.
TEST_F(Groups, ConcurrentCachedReadsQueryOnce) {
  connect();
  lookups->answer("w:g2", "7@g.us", el("group", AttrMap{{"id", "7"}}, NodeList{part(lidA)}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight readers start with the entry missing. The first to hold the lock queries and stores it,
  // and the others find it once they get the lock. If the lock were released during the query,
  // several could ask the server.
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] { ok += cli->getCachedGroupData(bg, jid("7@g.us")).has_value(); });
  }
  // The threads use ok and the fixture by reference, so all must be joined before the results are
  // read and the test's locals go away.
  for (auto& t : threads) t.join();
  // Every reader must succeed, including those that waited. The query count alone would also be 1
  // if the waiting readers had simply failed.
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(lookups->count("w:g2"), 1);
}

}  // namespace
}  // namespace tandri::lookuptest
