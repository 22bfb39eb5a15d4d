// What starts app-state fetches without being asked: a key share from the own phone lets a sync
// that failed for want of that key go on, and the server's "server_sync" notification fetches the
// collections it names (one that fails for a rate limit does not stop the others).
#include "tandri/tests/recv_fixture.hpp"

#include "testing/fakeappstate/fake_appstate.hpp"
#include "testing/fakeappstate/other_device.hpp"

namespace tandri::recvtest {
namespace {

const pv::Bytes kKeyID = {0, 0, 0, 0, 0x3C};
const pv::Bytes kKeyData = pv::toBytes("key the phone shares later");

class AppStateNotifTest : public RecvTest {
 protected:
  void SetUp() override {
    RecvTest::SetUp();
    appState = std::make_unique<testing::FakeAppState>(*server);
    other.addKey(kKeyID, kKeyData);
    // Synced once (version 1 stored), so later fetches give events.
    ASSERT_TRUE(other.push(*appState, appstate::BuildMarkChatAsRead(chat, true, {}, std::nullopt, Clock::real().now()),
                           kKeyID));
  }
  void archive() {
    ASSERT_TRUE(other.push(*appState, appstate::BuildArchive(chat, true, {}, std::nullopt, Clock::real().now()), kKeyID));
  }
  bool archived() { return device->ChatSettings->GetChatSettings(bg, chat).value().Archived; }

  std::unique_ptr<testing::FakeAppState> appState;
  testing::OtherDevice other;
  JID chat = jid("5550070@s.whatsapp.net");
};

TEST_F(AppStateNotifTest, AKeyShareFromThePhoneResumesTheSyncThatWaitedForIt) {
  archive();
  connect();
  auto st = cli->FetchAppState(bg, WAPatchRegularLow, false, false);
  ASSERT_FALSE(st);  // sealed with a key this device lacks: asked of the phone
  ASSERT_TRUE(log->waitCount("Sending key request for app state keys", 1)) << log->dump();
  EXPECT_FALSE(archived());

  FakePeer phoneDevice(jid("1234567890:0@s.whatsapp.net"));
  PeerLink phone(*server, phoneDevice, self);
  WAWebProtobufsE2E::Message share;
  auto* key = share.mutable_protocolmessage()->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(pv::text(kKeyID).data(), kKeyID.size());
  key->mutable_keydata()->set_keydata(pv::text(kKeyData).data(), kKeyData.size());
  key->mutable_keydata()->set_timestamp(1);
  std::string raw = share.SerializeAsString();
  ASSERT_TRUE(phone.sendPlaintext("KS1", pv::view(raw)));
  // Every collection is fetched after the share, regular_low last of the five.
  ASSERT_TRUE(events->wait(events::Kind::AppStateSyncComplete, 5)) << log->dump();
  EXPECT_TRUE(archived());
  EXPECT_EQ(device->AppState->GetAppStateVersion(bg, "regular_low")->version, 2u);
}

TEST_F(AppStateNotifTest, ServerSyncFetchesTheNamedCollections) {
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(bg, kKeyID, {kKeyData, {}, 1}));
  connect();
  ASSERT_TRUE(cli->FetchAppState(bg, WAPatchRegularLow, false, false));  // version 1, no events (full sync)
  appState->rateLimitNext(60);
  ASSERT_FALSE(cli->FetchAppState(bg, WAPatchRegularHigh, false, false));  // backed off for 60 s
  archive();
  const int before = appState->fetches();
  Node notif{"notification",
             AttrMap{{"id", std::string("N1")}, {"type", std::string("server_sync")}, {"from", ServerJID},
                     {"t", std::string("1700000000")}},
             NodeList{Node{"collection", AttrMap{{"name", std::string("regular_high")}, {"version", std::string("3")}}, {}},
                      Node{"collection", AttrMap{{"name", std::string("regular_low")}, {"version", std::string("2")}}, {}}}};
  ASSERT_TRUE(server->send(notif));
  ASSERT_TRUE(events->wait(events::Kind::Archive)) << log->dump();
  EXPECT_TRUE(archived());
  EXPECT_TRUE(waitSent("ack", "N1", 1));
  EXPECT_EQ(appState->fetches(), before + 1);  // regular_high is not asked while backed off
  EXPECT_EQ(log->count("Not syncing app state after notification: app state fetch is rate limited"), 1u);
}

}  // namespace
}  // namespace tandri::recvtest
