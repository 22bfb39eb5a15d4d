// Calls, presence and chat states into events: one row per stanza shape.
#include "tandri/tests/notif_fixture.hpp"

namespace tandri::notiftest {
namespace {

using CallsPresence = NotifClient;

// Feeds hand-built call, presence and chat-state stanzas straight to the client's handlers and
// checks the events and log lines that come out. Each test is a table: a row holds a stanza and
// what it should give, and the loop clears the recorded events, calls the handler and reads the
// record. The log is not cleared between rows, so log checks either compare with a count taken
// before the call or add up over the whole table. This helper wraps children in a call stanza with
// a fixed sender, id, time, platform and version, which the rows then expect back in the events.
Node call(NodeList kids, TextAttrs extra = {}) {
  Node n = node("call", {{"from", "111@s.whatsapp.net"}, {"id", "c1"}, {"t", "1700000000"}, {"platform", "android"},
                         {"version", "2.24"}},
                std::move(kids));
  for (const auto& [k, v] : extra) n.Attrs->set(k, attrValue(v));
  return n;
}

// The child's tag picks the event kind, while sender, time, platform and version come from the
// outer call stanza. Anything but exactly one child with a known tag ends as UnknownCallEvent, so
// no stanza is dropped silently.
TEST_F(CallsPresence, CallStanzasToEvents) {
  const TimePoint t = TimePoint{} + 1700000000s;
  struct Case {
    const char* name;
    Node stanza;
    events::Kind want;
    // Null where the event kind is all the row checks.
    std::function<void(const events::Event&)> check;
  };
  const Case cases[] = {
      {"offer from a LID creator takes caller_pn",
       call({node("offer", {{"call-creator", "555@lid"}, {"call-id", "X"}, {"caller_pn", "111@s.whatsapp.net"},
                            {"caller_lid", "999@lid"}})}),
       events::Kind::CallOffer,
       [&](const events::Event& e) {
         const auto& o = static_cast<const events::CallOffer&>(e);
         // The creator is a LID, so the alternative address is the phone number in caller_pn;
         // 999@lid is ignored.
         EXPECT_EQ(o.CallCreatorAlt, jid("111@s.whatsapp.net"));
         EXPECT_EQ(o.CallID, "X");
         // The helper's t attribute, 1700000000, read as seconds since the epoch.
         EXPECT_EQ(o.Timestamp, t);
         EXPECT_EQ(o.RemotePlatform, "android") << "platform comes from the stanza";
         EXPECT_EQ(o.RemoteVersion, "2.24");
         // Without a group-jid attribute the group stays empty; the next row sets one.
         EXPECT_TRUE(o.GroupJID.isEmpty());
         EXPECT_EQ(o.Data.Tag, "offer");
       }},
      {"offer from a phone-number creator takes caller_lid, no call-id still an offer",
       call({node("offer", {{"call-creator", "111@s.whatsapp.net"}, {"caller_pn", "222@s.whatsapp.net"},
                            {"caller_lid", "999@lid"}, {"group-jid", "123-456@g.us"}})}),
       events::Kind::CallOffer,
       [&](const events::Event& e) {
         const auto& o = static_cast<const events::CallOffer&>(e);
         EXPECT_EQ(o.CallCreatorAlt, jid("999@lid"));
         // A missing call-id leaves the field empty and does not turn the offer into an unknown
         // event.
         EXPECT_EQ(o.CallID, "");
         EXPECT_EQ(o.GroupJID, jid("123-456@g.us"));
       }},
      {"offer_notice reads media and type from the child",
       call({node("offer_notice", {{"call-creator", "111@s.whatsapp.net"}, {"call-id", "N"}, {"media", "video"}, {"type", "group"}})}),
       events::Kind::CallOfferNotice,
       [](const events::Event& e) {
         const auto& o = static_cast<const events::CallOfferNotice&>(e);
         EXPECT_EQ(o.Media, "video");
         EXPECT_EQ(o.Type, "group");
       }},
      {"terminate carries its reason",
       call({node("terminate", {{"call-creator", "111@s.whatsapp.net"}, {"call-id", "T"}, {"reason", "timeout"}})}),
       events::Kind::CallTerminate,
       [](const events::Event& e) { EXPECT_EQ(static_cast<const events::CallTerminate&>(e).Reason, "timeout"); }},
      {"accept", call({node("accept", {{"call-id", "A"}})}), events::Kind::CallAccept,
       [](const events::Event& e) { EXPECT_EQ(static_cast<const events::CallAccept&>(e).RemotePlatform, "android"); }},
      {"preaccept", call({node("preaccept")}), events::Kind::CallPreAccept, nullptr},
      {"transport", call({node("transport")}), events::Kind::CallTransport, nullptr},
      {"relaylatency", call({node("relaylatency")}), events::Kind::CallRelayLatency, nullptr},
      {"reject", call({node("reject", {{"call-id", "R"}})}), events::Kind::CallReject,
       [](const events::Event& e) { EXPECT_EQ(static_cast<const events::CallReject&>(e).CallID, "R"); }},
      {"unknown child tag", call({node("mystery")}), events::Kind::UnknownCallEvent,
       [](const events::Event& e) { EXPECT_EQ(static_cast<const events::UnknownCallEvent&>(e).Node.Tag, "call"); }},
      {"two children", call({node("offer"), node("reject")}), events::Kind::UnknownCallEvent,
       [](const events::Event& e) { EXPECT_EQ(static_cast<const events::UnknownCallEvent&>(e).Node.GetChildren().size(), 2u); }},
      {"no children", node("call", {{"from", "111@s.whatsapp.net"}}), events::Kind::UnknownCallEvent, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Called directly, not through a connection, so the events are in the record when it returns.
    cli->handleCallEvent(bg, ref(c.stanza));
    auto all = events.snapshot();
    // Exactly one event for each stanza, unknown ones included. This is an ASSERT because the next
    // line reads all[0].
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->kind(), c.want);
    if (c.check) c.check(*all[0]);
  }
}

// Presence is available unless the type is "unavailable"; an unknown type only adds a warning. A
// stanza whose attributes cannot be read gives an error in the log and no event.
TEST_F(CallsPresence, PresenceTable) {
  struct Case {
    const char* name;
    Node stanza;
    // False for stanzas that fail to parse; the two fields after it are then not looked at.
    bool event;
    bool unavailable;
    // Left at its default both when last is absent and when it is "deny", so an event cannot tell
    // the two apart.
    TimePoint lastSeen;
  };
  const Case cases[] = {
      {"available, no last", node("presence", {{"from", "111@s.whatsapp.net"}}), true, false, {}},
      {"unavailable, last deny", node("presence", {{"from", "111@s.whatsapp.net"}, {"type", "unavailable"}, {"last", "deny"}}),
       true, true, {}},
      {"unavailable with a time", node("presence", {{"from", "111@s.whatsapp.net"}, {"type", "unavailable"}, {"last", "1700000000"}}),
       true, true, TimePoint{} + 1700000000s},
      {"unknown type stays available", node("presence", {{"from", "111@s.whatsapp.net"}, {"type", "weird"}}), true, false, {}},
      {"unreadable last", node("presence", {{"from", "111@s.whatsapp.net"}, {"last", "abc"}}), false, false, {}},
      {"no from", node("presence", {{"type", "unavailable"}}), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    cli->handlePresence(bg, ref(c.stanza));
    auto all = events.snapshot();
    ASSERT_EQ(all.size(), c.event ? 1u : 0u) << log->dump();
    // Rows without an event have nothing more to check, and all[0] would not exist.
    if (!c.event) continue;
    const auto& p = static_cast<const events::Presence&>(*all[0]);
    EXPECT_EQ(p.From, jid("111@s.whatsapp.net"));
    EXPECT_EQ(p.Unavailable, c.unavailable);
    EXPECT_EQ(p.LastSeen, c.lastSeen);
  }
  // Added up over the table: the row with last "abc" and the row without a sender.
  EXPECT_EQ(log->count("Error parsing presence event"), 2u);
  // The row still gives an event, so this line is the only sign of the odd type.
  EXPECT_EQ(log->count("Unrecognized presence type 'weird'"), 1u);
}

TEST_F(CallsPresence, ChatStateTable) {
  // Builds a group chat state, where the chat is in from and the person typing is in participant;
  // kids is the part that differs between rows.
  auto cs = [](NodeContent kids) {
    return node("chatstate", {{"from", "123-456@g.us"}, {"participant", "111@s.whatsapp.net"}}, std::move(kids));
  };
  struct Case {
    const char* name;
    Node stanza;
    // When this is null, media is null too; neither is read, because the loop moves on before the
    // comparisons.
    const char* state;  // null: no event
    const char* media;
    // Text to find in the log, or null for no log check. It does not rule out an event:
    // "recording" is logged as unrecognized and still passed on.
    const char* warning;
  };
  const Case cases[] = {
      {"composing audio", cs(NodeList{node("composing", {{"media", "audio"}})}), "composing", "audio", nullptr},
      {"paused", cs(NodeList{node("paused")}), "paused", "", nullptr},
      {"unknown state passed on", cs(NodeList{node("recording")}), "recording", "", "Unrecognized chat presence state recording"},
      {"two children", cs(NodeList{node("composing"), node("paused")}), nullptr, nullptr,
       "unexpected number of children in element (2)"},
      {"no children", cs({}), nullptr, nullptr, "unexpected number of children in element (0)"},
      {"no participant", node("chatstate", {{"from", "123-456@g.us"}}, NodeList{node("composing")}), nullptr, nullptr,
       "Failed to parse chat state update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // Taken before the call because the log carries over from earlier rows; the check below then
    // sees only what this row added.
    size_t warnings = c.warning ? log->count(c.warning) : 0;
    cli->handleChatState(bg, ref(c.stanza));
    auto all = events.snapshot();
    if (c.warning) {
      EXPECT_EQ(log->count(c.warning), warnings + 1);
    }
    // The three rows without a state give no event: two children, no children, and a group stanza
    // without a participant.
    ASSERT_EQ(all.size(), c.state ? 1u : 0u);
    if (!c.state) continue;
    const auto& e = static_cast<const events::ChatPresence&>(*all[0]);
    EXPECT_EQ(e.State.str(), c.state);
    // A state without a media attribute gives an empty string, as in the "paused" row.
    EXPECT_EQ(e.Media.str(), c.media);
    EXPECT_EQ(e.Chat, jid("123-456@g.us"));
    EXPECT_EQ(e.Sender, jid("111@s.whatsapp.net"));
  }
}

}  // namespace
}  // namespace tandri::notiftest
