// App-state events of another device as stream records, byte for byte: archive, mute (for ever,
// until a time, past), read marks, contacts, deletions for oneself, and the events that make none.
#include "services/wa/tests/received.hpp"
#include "tandri/proto/waSyncAction/WAWebProtobufSyncAction.pb.h"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

namespace ev = tandri::events;
namespace sa = WAWebProtobufSyncAction;
using test::jid;

// The odd 123 ms make precision visible: a record that rounded to whole seconds would end in 000
// and fail the byte comparison.
const tandri::TimePoint kAt{std::chrono::milliseconds(1700000000123)};

// Both types are named at each call because a generic lambda has no signature to deduce A from;
// with A given, it converts to the std::function. Passing {} for the time gives the zero time
// point, which the records show as no "at" at all.
template <class E, class A>
std::shared_ptr<E> chatEvent(const std::string& chat, std::function<void(A&)> fill, tandri::TimePoint at = kAt) {
  auto e = std::make_shared<E>();
  e->JID = jid(chat);
  e->Timestamp = at;
  // A null fill leaves Action null, which is how the cases of a removed contact and of a read mark
  // without action are made.
  if (fill) {
    auto a = std::make_shared<A>();
    fill(*a);
    e->Action = a;
  }
  return e;
}

TEST(AppStateRecords, ChangesOfAnotherDeviceBecomeTheirRecords) {
  test::ReceiverRig rig;
  // The clock stands between the two mute ends used below: 1700000400000 has passed and gives
  // "muted":false, 1700000600000 is still ahead and gives "muted":true.
  rig.clock.set(tandri::TimePoint{std::chrono::milliseconds(1700000500000)});
  rig.names.pair("4915111@s.whatsapp.net", "777@lid");
  rig.names.contacts["777@lid"] = {};
  struct Case {
    const char* name;
    ev::EventPtr evt;
    const char* body;  // nullptr: no record
  };
  // The values are captured by copy because the returned lambda runs after this call has ended,
  // inside chatEvent. An end of -1 yields a muted record without "mutedUntil".
  auto mute = [](bool muted, std::optional<int64_t> end) {
    return [=](sa::MuteAction& a) {
      a.set_muted(muted);
      if (end) a.set_muteendtimestamp(*end);
    };
  };
  auto del = std::make_shared<ev::DeleteForMe>();
  del->ChatJID = jid("120363000000000001@g.us");
  // The sender carries device 4, and the record checked at the end must name the sender without
  // it.
  del->SenderJID = jid("4915122:4@s.whatsapp.net");
  del->MessageID = "3EB0AA";
  del->Timestamp = kAt;
  del->Action = std::make_shared<sa::DeleteMessageForMeAction>();
  const std::vector<Case> cases = {
      {"archive with the chat's alt",
       chatEvent<ev::Archive, sa::ArchiveChatAction>("4915111:2@s.whatsapp.net", [](auto& a) { a.set_archived(true); }),
       R"({"archived":true,"at":1700000000123,"chatAlt":"777@lid","jid":"4915111@s.whatsapp.net","type":"chatstate"})"},
      {"unarchive without a time",
       chatEvent<ev::Archive, sa::ArchiveChatAction>("555@s.whatsapp.net", [](auto& a) { a.set_archived(false); }, {}),
       R"({"archived":false,"jid":"555@s.whatsapp.net","type":"chatstate"})"},
      {"muted for ever", chatEvent<ev::Mute, sa::MuteAction>("555@s.whatsapp.net", mute(true, -1)),
       R"({"at":1700000000123,"jid":"555@s.whatsapp.net","muted":true,"type":"chatstate"})"},
      {"muted until a later time", chatEvent<ev::Mute, sa::MuteAction>("555@s.whatsapp.net", mute(true, 1700000600000)),
       R"({"at":1700000000123,"jid":"555@s.whatsapp.net","muted":true,"mutedUntil":1700000600000,"type":"chatstate"})"},
      {"a mute whose end has passed", chatEvent<ev::Mute, sa::MuteAction>("555@s.whatsapp.net", mute(true, 1700000400000)),
       R"({"at":1700000000123,"jid":"555@s.whatsapp.net","muted":false,"mutedUntil":1700000400000,"type":"chatstate"})"},
      {"unmuted whatever the end says", chatEvent<ev::Mute, sa::MuteAction>("555@s.whatsapp.net", mute(false, 1700000600000)),
       R"({"at":1700000000123,"jid":"555@s.whatsapp.net","muted":false,"type":"chatstate"})"},
      {"marked unread", chatEvent<ev::MarkChatAsRead, sa::MarkChatAsReadAction>("120363000000000001@g.us",
                                                                               [](auto& a) { a.set_read(false); }),
       R"({"at":1700000000123,"jid":"120363000000000001@g.us","read":false,"type":"chatstate"})"},
      {"a newsletter chat", chatEvent<ev::Archive, sa::ArchiveChatAction>("1203@newsletter", [](auto& a) { a.set_archived(true); }),
       nullptr},
      {"a broadcast chat", chatEvent<ev::Mute, sa::MuteAction>("status@broadcast", mute(true, -1)), nullptr},
      {"a read mark without action", chatEvent<ev::MarkChatAsRead, sa::MarkChatAsReadAction>("555@s.whatsapp.net", nullptr),
       nullptr},
      {"a contact", chatEvent<ev::Contact, sa::ContactAction>("4915111@s.whatsapp.net", [](auto& a) { a.set_fullname("Ann <A&B>"); }),
       R"({"alt":"777@lid","firstName":"","fullName":"Ann \u003cA\u0026B\u003e","jid":"4915111@s.whatsapp.net","type":"name"})"},
      {"a removed contact", chatEvent<ev::Contact, sa::ContactAction>("4915111@s.whatsapp.net", nullptr), nullptr},
      {"a pin", chatEvent<ev::Pin, sa::PinAction>("555@s.whatsapp.net", [](auto& a) { a.set_pinned(true); }), nullptr},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    // Handling must succeed even for an event that makes no record.
    ASSERT_TRUE(rig.handle(c.evt)) << c.name;
    auto bodies = rig.bodies();
    // The exact count catches a missing record as well as a surplus one, and stopping here keeps
    // back() off an empty list.
    ASSERT_EQ(bodies.size(), seen + (c.body ? 1 : 0)) << c.name;
    if (c.body) {
      EXPECT_EQ(bodies.back(), c.body) << c.name;
    }
    // After the first seven cases this is 7, the next three leave it there, and the contact makes
    // it 8.
    seen = bodies.size();
  }

  // A deletion for oneself is a "delete_me" message naming its target.
  ASSERT_TRUE(rig.handle(del));
  auto bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), seen + 1);
  EXPECT_NE(bodies.back().find(R"("kind":"delete_me")"), std::string::npos) << bodies.back();
  // The searched text stops before the target's closing brace, so fields after the sender don't
  // matter.
  EXPECT_NE(bodies.back().find(R"("target":{"id":"3EB0AA","sender":"4915122@s.whatsapp.net")"), std::string::npos)
      << bodies.back();
}

}  // namespace
}  // namespace pv::wa
