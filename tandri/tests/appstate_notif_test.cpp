// What starts app-state fetches without being asked: a key share from the own phone lets a sync
// that failed for want of that key go on, and the server's "server_sync" notification fetches the
// collections it names (one that fails for a rate limit does not stop the others).
#include "tandri/tests/recv_fixture.hpp"

#include "testing/fakeappstate/fake_appstate.hpp"
#include "testing/fakeappstate/other_device.hpp"

#include "tandri/proto/waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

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

// The phone's recovery copy, as a peer data answer: accepted from the own primary device only.
std::string recoveryMessage(uint64_t version) {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery copy;
  copy.mutable_version()->set_version(version);
  copy.set_collectionname("regular_high");
  auto* rec = copy.add_mutationrecords();
  rec->set_keyid(pv::text(kKeyID).data(), kKeyID.size());
  rec->set_mac(std::string(32, 'm'));
  appstate::HashState sum;  // the phone's hash: the sum of its one record's value MAC
  appstate::WAPatchIntegrity.SubtractThenAddInPlace(sum.Hash, {}, {pv::view(rec->mac())});
  copy.set_collectionlthash(std::string(sum.Hash.begin(), sum.Hash.end()));
  rec->mutable_value()->set_index(R"(["mute","5550070@s.whatsapp.net"])");
  auto* mute = rec->mutable_value()->mutable_value()->mutable_muteaction();
  mute->set_muted(true);
  mute->set_muteendtimestamp(-1);
  WAWebProtobufsE2E::Message msg;
  auto* resp = msg.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(8);
  resp->set_stanzaid("REQ1");
  resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse()->set_collectionsnapshot(
      copy.SerializeAsString());
  return msg.SerializeAsString();
}

TEST_F(AppStateNotifTest, RecoveryIsTakenFromTheOwnPrimaryDeviceOnly) {
  ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(bg, kKeyID, {kKeyData, {}, 1}));
  connect();
  auto version = [&] { return device->AppState->GetAppStateVersion(bg, "regular_high")->version; };
  const std::string msg = recoveryMessage(9);
  FakePeer strangerDevice(jid("5550060:0@s.whatsapp.net")), companionDevice(jid("1234567890:3@s.whatsapp.net")),
      phoneDevice(jid("1234567890:0@s.whatsapp.net"));
  PeerLink stranger(*server, strangerDevice, self), companion(*server, companionDevice, self),
      phone(*server, phoneDevice, self);

  ASSERT_TRUE(stranger.sendPlaintext("R1", pv::view(msg)));
  ASSERT_TRUE(companion.sendPlaintext("R2", pv::view(msg)));
  settle(stranger);
  settle(companion);
  EXPECT_EQ(version(), 0u);
  EXPECT_EQ(events->count(events::Kind::AppStateSyncComplete), 0u);

  ASSERT_TRUE(phone.sendPlaintext("R3", pv::view(msg)));
  auto done = events->wait(events::Kind::AppStateSyncComplete);
  ASSERT_TRUE(done) << log->dump();
  EXPECT_TRUE(done->as<events::AppStateSyncComplete>()->Recovery);
  EXPECT_EQ(done->as<events::AppStateSyncComplete>()->Version, 9u);
  EXPECT_EQ(version(), 9u);
  EXPECT_EQ(device->ChatSettings->GetChatSettings(bg, chat)->MutedUntil, store::MutedForever());
  EXPECT_EQ(events->count(events::Kind::Mute), 0u);  // a full sync: no per-record events

  // The same version again changes nothing.
  ASSERT_TRUE(phone.sendPlaintext("R4", pv::view(msg)));
  ASSERT_TRUE(log->waitCount("Ignoring app state recovery response for REQ1 as current version 9", 1));
  EXPECT_EQ(events->count(events::Kind::AppStateSyncComplete), 1u);
}

}  // namespace
}  // namespace tandri::recvtest
