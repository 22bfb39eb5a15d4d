// Stored messages turned into Message events: who the sender is for each kind of chat, edits,
// and the refusals.
#include "tandri/client.hpp"

#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"

#include <gtest/gtest.h>

namespace tandri {
namespace {

using WMI = WAWebProtobufsWeb::WebMessageInfo;

// The sender can be named in two places, the record itself (`participant`) and its key
// (`keyParticipant`). An empty argument leaves that field unset rather than set to "", so the
// tests can cover absent participants. The result is const; a test that changes it copies it
// first.
std::shared_ptr<const WMI> stored(const std::string& remote, bool fromMe, const std::string& participant = "",
                                  const std::string& keyParticipant = "") {
  auto m = std::make_shared<WMI>();
  m->mutable_key()->set_remotejid(remote);
  m->mutable_key()->set_fromme(fromMe);
  m->mutable_key()->set_id("MSGID");
  if (!keyParticipant.empty()) m->mutable_key()->set_participant(keyParticipant);
  if (!participant.empty()) m->set_participant(participant);
  m->set_messagetimestamp(1700000000);
  m->set_pushname("Ann");
  m->mutable_message()->set_conversation("hi");
  return m;
}

TEST(ParseWebMessage, SenderTable) {
  auto dev = std::make_shared<store::Device>();
  dev->ID = ParseJID("111:4@s.whatsapp.net").value();
  dev->LID = ParseJID("999:4@lid").value();
  auto cli = Client::NewClient(dev, nullptr);
  auto unpaired = Client::NewClient(std::make_shared<store::Device>(), nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<Client> c;
    std::shared_ptr<const WMI> msg;
    std::string sender;  // empty: error `err`
    std::string err;
  };
  // The first group row sets both participants: 777 on the record must win over 888 in the key.
  // The next row leaves only the key's, which is then used.
  const Case cases[] = {
      {"own message in a lid chat", cli, stored("555@lid", true), "999@lid", ""},
      {"own message in a phone-number chat", cli, stored("555@s.whatsapp.net", true), "111@s.whatsapp.net", ""},
      {"own message without own id", unpaired, stored("555@s.whatsapp.net", true), "",
       "the store doesn't contain a device JID"},
      {"someone else's direct message", cli, stored("555@s.whatsapp.net", false), "555@s.whatsapp.net", ""},
      {"group: participant of the record", cli, stored("1-2@g.us", false, "777@s.whatsapp.net", "888@s.whatsapp.net"),
       "777@s.whatsapp.net", ""},
      {"group: participant of the key", cli, stored("1-2@g.us", false, "", "888@s.whatsapp.net"), "888@s.whatsapp.net", ""},
      {"group without any participant", cli, stored("1-2@g.us", false), "", "couldn't find sender of message MSGID"},
      {"unparsable remote JID", cli, stored("1.2.3@s.whatsapp.net", false), "", "no chat JID provided and failed to parse remote JID: "},
  };
  for (const Case& c : cases) {
    // An empty chat JID makes the parser take the chat from the key's remote JID, which the last
    // row needs to reach its error.
    auto evt = c.c->ParseWebMessage(JID{}, c.msg);
    if (c.sender.empty()) {
      ASSERT_FALSE(evt) << c.name;
      // Only the start is compared, because the text for the unparsable JID goes on after the
      // colon with further detail.
      EXPECT_EQ(evt.error().message().substr(0, c.err.size()), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(evt) << c.name << ": " << evt.error().message();
    EXPECT_EQ((*evt)->Info.Sender.toString(), c.sender) << c.name;
    EXPECT_EQ((*evt)->Info.ID, "MSGID");
    EXPECT_EQ((*evt)->Info.PushName, "Ann");
    EXPECT_EQ((*evt)->Msg->conversation(), "hi");
  }
}

// A stored time is a uint64 of seconds from the sender; past the clock's range it reads as the
// latest time there is instead of overflowing.
TEST(ParseWebMessage, ATimestampBeyondTheClocksRangeSaturates) {
  auto dev = std::make_shared<store::Device>();
  dev->ID = ParseJID("111:4@s.whatsapp.net").value();
  auto cli = Client::NewClient(dev, nullptr);
  // The first value still fits a signed 64-bit integer, so a check for negative seconds alone
  // would miss it. The second would turn into -1 if cast to int64_t.
  for (uint64_t t : {uint64_t{25053884672}, ~uint64_t{0}}) {
    auto m = std::make_shared<WMI>(*stored("555@s.whatsapp.net", false));
    m->set_messagetimestamp(t);
    auto evt = cli->ParseWebMessage(JID{}, m);
    ASSERT_TRUE(evt) << evt.error().message();
    EXPECT_EQ((*evt)->Info.Timestamp, TimePoint::max()) << t;
  }
}

TEST(ParseWebMessage, EditComesOutAsTheEditedMessage) {
  auto m = std::make_shared<WMI>(*stored("555@s.whatsapp.net", false));
  auto* pm = m->mutable_message()->mutable_protocolmessage();
  // With "hi" removed, the text checked below can come only from the edited message.
  m->mutable_message()->clear_conversation();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_id("ORIGINAL");
  pm->mutable_editedmessage()->set_conversation("hi, edited");
  // A device without its own JID is enough here, as the message is not from this account.
  auto evt = Client::NewClient(std::make_shared<store::Device>(), nullptr)->ParseWebMessage(JID{}, m);
  ASSERT_TRUE(evt) << evt.error().message();
  EXPECT_EQ((*evt)->Info.ID, "ORIGINAL");
  EXPECT_EQ((*evt)->Msg->conversation(), "hi, edited");
  // Compares pointers: the event must share the very record passed in, not a copy of it.
  EXPECT_EQ((*evt)->SourceWebMsg, m);
}

}  // namespace
}  // namespace tandri
