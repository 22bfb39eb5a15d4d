// The service's directory over a real device store: the own addresses, LID pairs, contacts and
// stored-form messages as the protocol client's stores hold them.
#include "services/wa/clientlink.hpp"
#include "services/wa/directory.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/waclient.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/types/events/events.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

// Follows one directory object through the start of a session. Before newSession the link has no
// client, so the own address is empty and GetContact fails; afterwards the same object answers
// from the linked device's stores. The LID pair and the push name are written first and then read
// back, so those checks depend on rows this test put there.
TEST(DeviceDirectory, ReadsTheLinkedDevicesStores) {
  // Locals are destroyed in reverse order, so the folder outlives the database, the container and
  // the link declared after it.
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  test::storeLinkedDevice(db);
  test::CapturedLog cap;
  auto container = tandri::store::Container::NewWithDB(db, "sqlite3", nullptr);
  ASSERT_TRUE(container);
  ClientLink link(*container, *cap.log);
  DeviceDirectory d(link);
  EXPECT_TRUE(d.self().pn.isEmpty());  // no client yet: nothing is known
  EXPECT_FALSE(d.GetContact(tandri::Context::background(), tandri::JID{}));
  ASSERT_TRUE(link.newSession(tandri::Context::background()));

  auto ctx = tandri::Context::background();
  // value() throws on a text that does not parse, so a mistyped address ends the test here instead
  // of reaching a store.
  auto j = [](const char* t) { return tandri::ParseJID(t).value(); };
  selfIDs self = d.self();
  EXPECT_EQ(self.pn.toString(), "4915100000001@s.whatsapp.net");
  EXPECT_EQ(self.lid.toString(), "123456789@lid");
  // A single put, LID first and phone number second, has to serve both directions: 77@lid gives
  // 4915111 and 4915111 gives 77@lid.
  ASSERT_TRUE(link.client()->Store->LIDs->PutLIDMapping(ctx, j("77@lid"), j("4915111@s.whatsapp.net")));
  EXPECT_EQ(d.GetPNForLID(ctx, j("77@lid"))->toString(), "4915111@s.whatsapp.net");
  EXPECT_EQ(d.GetLIDForPN(ctx, j("4915111@s.whatsapp.net"))->toString(), "77@lid");
  ASSERT_TRUE(d.PutPushName(ctx, j("4915111@s.whatsapp.net"), "Ann"));
  auto c = d.GetContact(ctx, j("4915111@s.whatsapp.net"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Found);
  EXPECT_EQ(c->PushName, "Ann");
  // The test stores no message "X", and that must be a successful false: value() would throw if
  // the lookup reported an error.
  EXPECT_EQ(d.HasMessageSecret(ctx, j("4915111@s.whatsapp.net"), j("4915111@s.whatsapp.net"), "X").value(), false);

  // The key holds only fromMe and an ID, no sender. The sender therefore has to come from the
  // device's own addresses, and in the chat 77@lid that is the own LID, not the own phone number.
  auto wm = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
  wm->mutable_key()->set_fromme(true);
  wm->mutable_key()->set_id("M1");
  auto evt = d.ParseWebMessage(j("77@lid"), wm);
  ASSERT_TRUE(evt) << evt.error().message();
  EXPECT_EQ((*evt)->Info.Sender.toString(), "123456789@lid");  // own message in a LID chat
}

// The service as it starts: a received message reaches the queue with the addresses from the
// device's own LID store.
TEST(DeviceDirectory, TheServiceHandsReceivedContentToItsReceiver) {
  tandri::testing::FakeWAOptions opts;
  opts.defaultScript.refuseStatus = 403;  // stays disconnected; events are handed in directly
  auto server = tandri::testing::FakeWA::start(opts);
  ASSERT_TRUE(server) << server.error().message();
  test::useLoopbackEndpoint(**server);
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  test::storeLinkedDevice(db);
  Queue q(*db);
  test::CapturedLog cap;
  {
    // This container lives only in the inner block. The client made below shares just the database
    // with it, so the mapping has to be read back from there.
    auto container = tandri::store::Container::NewWithDB(db, "sqlite3", nullptr);
    ASSERT_TRUE(container);
    auto dev = (*container)->GetFirstDevice(tandri::Context::background());
    ASSERT_TRUE(dev && *dev);
    ASSERT_TRUE((*dev)->LIDs->PutLIDMapping(tandri::Context::background(), tandri::ParseJID("77@lid").value(),
                                            tandri::ParseJID("4915111@s.whatsapp.net").value()));
  }
  auto wa = newWAClient(tandri::Context::background(), db, q, *cap.log);
  ASSERT_TRUE(wa) << wa.error().message();
  auto msg = std::make_shared<tandri::events::Message>();
  msg->Info.ID = "M1";
  // Only the LID is set, for both chat and sender; the two alternative addresses in the expected
  // text can then come only from the stored mapping.
  msg->Info.Chat = msg->Info.Sender = tandri::ParseJID("77@lid").value();
  msg->Msg = std::make_shared<WAWebProtobufsE2E::Message>();
  msg->Msg->set_conversation("hi");
  EXPECT_TRUE((*wa)->handle(msg));
  auto events = q.After(0, 10);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // The last event is compared, so events queued earlier do not matter. The message carries no
  // timestamp, hence "ts":0.
  EXPECT_EQ(events->back().Body,
            R"({"message":{"id":"M1","chat":"77@lid","chatAlt":"4915111@s.whatsapp.net","sender":"77@lid",)"
            R"("senderAlt":"4915111@s.whatsapp.net","fromMe":false,"isGroup":false,"ts":0,"kind":"text","text":"hi"},)"
            R"("type":"message"})");
}

}  // namespace
}  // namespace pv::wa
