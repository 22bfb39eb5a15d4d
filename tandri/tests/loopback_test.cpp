// The client against the loopback chat server: login, pre-key upload, passive, keep-alive, the
// stream-error and failure table, reconnects, Disconnect, Logout and the info-query rules.
// Durations are scaled down (2 s of reconnect step become 50 ms); every wait is on an event.
#include "tandri/tests/loopback_fixture.hpp"

#include "tandri/binary/attrs.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::FakeWA;
using testing::Login;
namespace fakenodes = testing::nodes;
using testsupport::RecordingLogger;
using testsupport::Loopback;

TEST_F(Loopback, LoginUploadsPreKeysGoesActiveAndKeepsAlive) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected)) << log->dump();
  EXPECT_TRUE(cli->IsLoggedIn());
  EXPECT_TRUE(cli->WaitForConnection(1s));

  auto conns = server->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/ws/chat");
  EXPECT_EQ(conns[0].headers["origin"], "https://web.whatsapp.com");
  ASSERT_TRUE(conns[0].handshake);
  EXPECT_FALSE(conns[0].handshake->registration);
  EXPECT_EQ(conns[0].handshake->username, 1234567890u);
  EXPECT_EQ(conns[0].handshake->device, 5u);
  EXPECT_EQ(conns[0].handshake->clientStatic, device->NoiseKey.Pub);

  // First login: both counts 0, so 812 keys in one upload, verified by the server.
  auto uploads = server->preKeyUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].problem, "");
  EXPECT_EQ(uploads[0].keys.size(), 812u);
  EXPECT_EQ(uploads[0].registrationID, device->RegistrationID);
  EXPECT_EQ(device->PreKeys->UploadedPreKeyCount(bg).value(), 812);
  EXPECT_TRUE(cli->PreKeysUploaded.IsSet());
  EXPECT_EQ(server->passiveStates(), std::vector<bool>{false});

  // The server's LID is stored, with its pair.
  EXPECT_EQ(device->LID.toString(), "123456789012345@lid");
  EXPECT_EQ(device->LIDs->GetPNForLID(bg, device->LID).value().User, "1234567890");

  // Keep-alives are sent and answered, and stay out of the node logs.
  ASSERT_TRUE(server->waitForPings(3)) << log->dump();
  EXPECT_EQ(events.count(events::Kind::KeepAliveTimeout), 0u);
  for (const auto& ln : log->lines()) EXPECT_EQ(ln.text.find("w:p"), std::string::npos) << ln.module << ": " << ln.text;
}

TEST_F(Loopback, OfflineSyncAndUnifiedSessionAfterLogin) {
  testing::ConnectionScript s;
  s.afterLogin = {fakenodes::ibChildren(NodeList{Node{"dirty", AttrMap{{"type", "account_sync"}}, {}},
                                                 Node{"offline", AttrMap{{"count", "7"}}, {}}})};
  server->queueScript(s);
  cli->UnifiedSessionInterval = 10min;
  ASSERT_TRUE(cli->Connect());
  auto e = events.wait(events::Kind::OfflineSyncCompleted);
  ASSERT_TRUE(e) << log->dump();
  EXPECT_EQ(e->as<events::OfflineSyncCompleted>()->Count, 7);
  ASSERT_TRUE(events.wait(events::Kind::Connected));
  ASSERT_TRUE(server->waitUntil([&] { return server->unifiedSessions().size() == 1; })) << log->dump();
  int64_t id = std::stoll(server->unifiedSessions()[0]);
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 604800000);
  // A second login within the interval sends none.
  cli->ResetConnection();
  ASSERT_TRUE(events.wait(events::Kind::Connected, 2)) << log->dump();
  ASSERT_TRUE(server->waitForPings(1));
  EXPECT_EQ(server->unifiedSessions().size(), 1u);
  EXPECT_EQ(events.count(events::Kind::OfflineSyncPreview), 0u);
}

// Every chain the server can mint, and every broken server hello, through a real connection.
TEST_F(Loopback, HandshakeRefusals) {
  for (const auto& v : testing::certVariants()) {
    SCOPED_TRACE(std::string(v.name));
    testing::ConnectionScript s;
    s.cert = v.variant;
    server->queueScript(s);
    auto st = cli->Connect();
    if (v.variant == testing::CertVariant::Good) {
      ASSERT_TRUE(st) << st.error().message();
      cli->Disconnect();
      continue;
    }
    ASSERT_FALSE(st);
    std::string want = "noise handshake failed: " + std::string(v.error);
    if (v.prefix) {
      EXPECT_EQ(st.error().message().substr(0, want.size()), want);
    } else {
      EXPECT_EQ(st.error().message(), want);
    }
    EXPECT_FALSE(cli->IsConnected());
  }
  settings.handshakeTimeout = 300ms;
  cli = Client::NewClient(device, log, settings);
  using testing::HelloFault;
  struct Case {
    HelloFault fault;
    std::string want;
    bool prefix;
  };
  const Case cases[] = {
      {HelloFault::Silence, "noise handshake failed: timed out waiting for handshake response", false},
      {HelloFault::Close, "noise handshake failed: frame socket is closed while waiting for handshake response", false},
      {HelloFault::Garbage, "noise handshake failed: failed to unmarshal handshake response: ", true},
      {HelloFault::Ephemeral31, "noise handshake failed: missing parts of handshake response", false},
      {HelloFault::NoPayload, "noise handshake failed: missing parts of handshake response", false},
      {HelloFault::Static33, "noise handshake failed: unexpected length of server static plaintext 33 (expected 32)", false},
      {HelloFault::BadStaticTag, "noise handshake failed: failed to decrypt server static ciphertext: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    testing::ConnectionScript s;
    s.hello = c.fault;
    server->queueScript(s);
    auto st = cli->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(c.prefix ? st.error().message().substr(0, c.want.size()) : st.error().message(), c.want);
  }
  // A silent server hello is retryable; the time-out is matched by identity.
  testing::ConnectionScript silent;
  silent.hello = HelloFault::Silence;
  server->queueScript(silent);
  EXPECT_TRUE(pv::is(cli->Connect().error(), ErrHandshakeTimeout));
}

// No client payload, from the hook or from a device whose stored address is empty: the
// handshake ends after the certificate was accepted, and no client finish reaches the server.
TEST_F(Loopback, HandshakeWithoutAClientPayloadEnds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"hook gives none", [&] { cli->GetClientPayload = [] { return std::optional<store::ClientPayload>{}; }; }},
      {"device address is empty",
       [&] {
         device->ID = JID{};
         device->Log = log;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli = Client::NewClient(device, log, settings);
    c.arrange();
    auto st = cli->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "noise handshake failed: got nil client payload");
    EXPECT_FALSE(cli->IsConnected());
    auto conns = server->connections();
    ASSERT_FALSE(conns.empty());
    EXPECT_FALSE(conns.back().handshake);
  }
  // The device says why it built none.
  EXPECT_EQ(log->count("GetClientPayload called with empty JID", Logger::Level::Error), 1u);
}

TEST_F(Loopback, LowServerCountUploadsFifty) {
  server->setPreKeyCount(4);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected)) << log->dump();
  auto uploads = server->preKeyUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].keys.size(), 50u);
  EXPECT_EQ(uploads[0].problem, "");
}

TEST_F(Loopback, PreKeyCountGivesZeroWithItsError) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected)) << log->dump();
  auto ok = cli->getServerPreKeyCount(bg);
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.count, 812);

  std::atomic<int> mode{0};  // 0: an unreadable count, 1: an error answer
  server->setIqHandler([&](int, const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "encrypt" || iq.GetChildren().empty() ||
        iq.GetChildren().front().Tag != "count") {
      return testing::IqReply::builtin();
    }
    if (mode.load() == 0) return testing::IqReply::answer(fakenodes::iqResult(iq, NodeList{Node{"count", AttrMap{{"value", "many"}}, {}}}));
    return testing::IqReply::answer(fakenodes::iqError(iq, 500, "internal-server-error"));
  });
  auto unreadable = cli->getServerPreKeyCount(bg);
  EXPECT_EQ(unreadable.count, 0);
  ASSERT_TRUE(unreadable.err);
  EXPECT_NE(unreadable.err.message().find("value"), std::string::npos) << unreadable.err.message();
  mode = 1;
  auto refused = cli->getServerPreKeyCount(bg);
  EXPECT_EQ(refused.count, 0);
  EXPECT_EQ(refused.err.message(), "failed to get prekey count on server: info query returned status 500: internal-server-error");
}

TEST_F(Loopback, BundleFetchPerDevice) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected)) << log->dump();
  const JID withOneTime = ParseJID("4912345:3@s.whatsapp.net").value();
  const JID signedOnly = ParseJID("4912345@s.whatsapp.net").value();
  const JID unknown = ParseJID("4998765:1@s.whatsapp.net").value();
  testing::PeerBundle full{0x01020304, pv::Bytes(32, 0xa1), testing::UploadedPreKey{0x0a0b0c, pv::Bytes(32, 0xa2), {}},
                           testing::UploadedPreKey{0x77, pv::Bytes(32, 0xa3), pv::Bytes(64, 0xa4)}};
  testing::PeerBundle noOneTime = full;
  noOneTime.preKey.reset();
  server->setPeerBundle(withOneTime.toString(), full);
  server->setPeerBundle(signedOnly.toString(), noOneTime);

  auto got = cli->fetchPreKeys(bg, {withOneTime, signedOnly, unknown});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const auto& a = got->at(withOneTime);
  ASSERT_TRUE(a.bundle) << (a.err ? a.err.message() : "");
  EXPECT_EQ(a.bundle->RegistrationID, 0x01020304u);
  EXPECT_EQ(a.bundle->DeviceID, 3u);
  EXPECT_EQ(a.bundle->PreKeyID, 0x0a0b0cu);
  EXPECT_EQ(a.bundle->PreKeyPublic->front(), 0xa2);
  EXPECT_EQ(a.bundle->SignedPreKeyID, 0x77u);
  EXPECT_EQ(a.bundle->SignedPreKeyPublic.front(), 0xa3);
  EXPECT_EQ(a.bundle->SignedPreKeySignature.back(), 0xa4);
  EXPECT_EQ(a.bundle->IdentityKey.front(), 0xa1);
  ASSERT_TRUE(got->at(signedOnly).bundle);
  EXPECT_FALSE(got->at(signedOnly).bundle->PreKeyID);
  EXPECT_EQ(got->at(unknown).err.message(), "got error getting prekeys: <error code=\"404\" text=\"item-not-found\"/>");

  // What the server was asked: one "user" per device, in order, each for its identity.
  auto asked = server->waitForNode([](const testing::ReceivedNode& rn) {
    return rn.node.Tag == "iq" && !rn.node.GetChildren().empty() && rn.node.GetChildren().front().Tag == "key";
  });
  ASSERT_TRUE(asked);
  std::vector<std::string> requested;
  for (const Node& u : asked->node.GetChildren().front().GetChildren()) {
    auto ag = u.AttrGetter();
    requested.push_back(ag.jid("jid").toString() + " " + ag.string("reason"));
  }
  EXPECT_EQ(requested, (std::vector<std::string>{withOneTime.toString() + " identity", signedOnly.toString() + " identity",
                                                 unknown.toString() + " identity"}));

  // Without errors: the device the server refused is logged and left out.
  auto bundles = cli->fetchPreKeysNoError(bg, {unknown, withOneTime, signedOnly});
  ASSERT_TRUE(bundles);
  EXPECT_EQ(bundles->size(), 2u);
  EXPECT_TRUE(bundles->count(withOneTime) && bundles->count(signedOnly));
  EXPECT_EQ(log->count("Failed to fetch prekey for 4998765:1@s.whatsapp.net: got error getting prekeys: <error"), 1u);
}

TEST_F(Loopback, StreamErrorsAndFailures) {
  using K = events::Kind;
  struct Case {
    const char* name;
    Login login;
    K event;
    bool deleted;
    bool reconnects;
    // The crypto-auth-token hook: 0 unset, 1 set and succeeding, 2 set and failing.
    int refresh = 0;
  };
  const Case cases[] = {
      {"515 reconnects", Login::streamError("515"), K::Connected, false, true},
      {"401 device_removed", Login::streamError("401", "device_removed"), K::LoggedOut, true, false},
      {"replaced", Login::streamError("", "replaced"), K::StreamReplaced, false, false},
      {"replaced on the stream error itself", Login::streamError("409", "replaced", true), K::StreamReplaced, false, false},
      {"401 without conflict is unknown", Login::streamError("401"), K::StreamError, false, true},
      {"failure 401", Login::failure(401), K::LoggedOut, true, false},
      {"failure 403", Login::failure(403, {{"logout_message_header", "h"}, {"logout_message_subtext", "s"}}), K::LoggedOut, true, false},
      {"failure 406", Login::failure(406), K::LoggedOut, true, false},
      {"failure 402", Login::failure(402, {{"code", "101"}, {"expire", "3600"}}), K::TemporaryBan, false, false},
      {"failure 405", Login::failure(405), K::ClientOutdated, false, false},
      {"failure 500 reconnects", Login::failure(500), K::Connected, false, true},
      {"failure 418 unknown", Login::failure(418), K::ConnectFailure, false, false},
      // An expired or invalid crypto auth token: refreshed through the hook when there is one.
      {"stream error 413 without the hook is unknown", Login::streamError("413"), K::StreamError, false, true},
      {"stream error 414 refreshed", Login::streamError("414"), K::Connected, false, true, 1},
      {"stream error 413 whose refresh fails", Login::streamError("413"), K::CATRefreshError, false, false, 2},
      {"failure 413 without the hook reconnects", Login::failure(413), K::Connected, false, true},
      {"failure 414 refreshed", Login::failure(414), K::Connected, false, true, 1},
      {"failure 414 whose refresh fails", Login::failure(414), K::CATRefreshError, false, false, 2},
      // The server drops the stream as soon as the handshake ends, possibly before the client
      // has its Noise socket: still a disconnect.
      {"drop right after the handshake", Login::drop(), K::Disconnected, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    events.clear();
    startServer({});
    testing::ConnectionScript s;
    s.login = c.login;
    server->queueScript(s);
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    const size_t refreshFailed = log->count("Failed to refresh CAT");
    const char* expectedDrop = "OnDisconnect() called, but it was expected";
    const size_t expectedDrops = log->count(expectedDrop);
    if (c.refresh) {
      cli->RefreshCAT = [refreshes, fails = c.refresh == 2](const Context&) -> pv::Status {
        ++*refreshes;
        if (fails) return pv::fail("token service unreachable");
        return {};
      };
    }
    ASSERT_TRUE(cli->Connect());
    auto e = events.wait(c.event);
    ASSERT_TRUE(e) << log->dump();
    if (c.reconnects) {
      EXPECT_TRUE(server->waitForHandshake(1));
      ASSERT_TRUE(events.wait(K::Connected));
    } else {
      // The server closes the stream; the client sees the drop and stays away.
      ASSERT_TRUE(server->waitForClosed(0));
      ASSERT_TRUE(log->waitCount(expectedDrop, expectedDrops + 1)) << log->dump();
      EXPECT_EQ(server->connections().size(), 1u);
      EXPECT_EQ(events.count(K::Disconnected), 0u) << "an expected drop emits no Disconnected";
    }
    if (c.deleted) {
      // The store is deleted right after LoggedOut is handed to its dispatch task.
      for (int i = 0; i < 5000 && deviceRows() != 0; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(deviceRows(), 0);
    } else {
      EXPECT_EQ(deviceRows(), 1);
    }
    if (auto* lo = e->as<events::LoggedOut>()) {
      EXPECT_EQ(lo->OnConnect, std::string(c.name).rfind("failure", 0) == 0);
    }
    if (auto* tb = e->as<events::TemporaryBan>()) {
      EXPECT_EQ(tb->Code.Code, 101);
      EXPECT_EQ(tb->Expire, 3600s);
    }
    if (auto* se = e->as<events::StreamError>()) {
      EXPECT_EQ(se->Code, std::string(c.name).find("413") != std::string::npos ? "413" : "401");
    }
    EXPECT_EQ(refreshes->load(), c.refresh ? 1 : 0);
    if (auto* ce = e->as<events::CATRefreshError>()) {
      EXPECT_EQ(ce->Error.message(), "token service unreachable");
      EXPECT_EQ(log->count("Failed to refresh CAT: token service unreachable", Logger::Level::Error),
                refreshFailed + 1);
    }
    if (std::string(c.name).rfind("failure 413 without", 0) == 0) {
      EXPECT_EQ(log->count("Got 413/", Logger::Level::Warn), 1u) << log->dump();
    }
  }
  EXPECT_EQ(log->count("Message for 403 connect failure: h / s"), 1u);
}

TEST_F(Loopback, ReconnectBacksOffUntilTheServerIsBack) {
  // After the drop the server turns three dials away (503 at the upgrade, retryable), then
  // accepts again.
  testing::ConnectionScript ok, refused;
  refused.refuseStatus = 503;
  server->queueScript(ok);
  for (int i = 0; i < 3; ++i) server->queueScript(refused);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected));
  server->drop();
  ASSERT_TRUE(events.wait(events::Kind::Disconnected)) << log->dump();
  ASSERT_TRUE(events.wait(events::Kind::Connected, 2)) << log->dump();
  EXPECT_EQ(log->count("Error reconnecting after autoreconnect sleep"), 3u);
  EXPECT_EQ(server->connections().size(), 5u);
  EXPECT_EQ(cli->AutoReconnectErrors(), 0) << "a login resets the count";
  // Delays of 0, 1, 2, 3 steps (the step is 2 s unscaled).
  for (const char* d : {"after 0s", "after 50ms", "after 100ms", "after 150ms"}) {
    EXPECT_EQ(log->count(std::string("Automatically reconnecting ") + d), 1u) << d;
  }
}

TEST_F(Loopback, DisconnectNeverReconnectsAndLogoutDeletes) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected));
  cli->Disconnect();
  ASSERT_TRUE(server->waitForClosed(0));
  EXPECT_EQ(server->connections()[0].clientCloseCode, 1000);
  EXPECT_FALSE(cli->WaitForConnection(5s)) << "returns at once after Disconnect";
  EXPECT_FALSE(cli->IsConnected());
  EXPECT_EQ(events.count(events::Kind::Disconnected), 0u);

  // Reconnect, then log out: the server confirms, the device is gone.
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected, 2));
  server->setIqHandler([](int, const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") == "md") return testing::IqReply::answer(fakenodes::iqResult(iq));
    return testing::IqReply::builtin();
  });
  ASSERT_TRUE(cli->Logout(bg));
  auto md = server->waitForTag("iq", "md");
  ASSERT_TRUE(md);
  const Node& remove = md->node.GetChildByTag({"remove-companion-device"});
  EXPECT_EQ(remove.AttrGetter().OptionalString("reason"), "user_initiated");
  EXPECT_EQ(deviceRows(), 0);
  EXPECT_TRUE(pv::is(cli->Connect().error(), store::ErrDeviceDeleted));
  EXPECT_EQ(server->connections().size(), 2u);
  EXPECT_EQ(events.count(events::Kind::Disconnected), 0u);
}

TEST_F(Loopback, LogoutRefusedKeepsTheDevice) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected));
  auto st = cli->Logout(bg);  // the server answers "md" with error 501
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("error sending logout request: info query returned status 501", 0), 0u);
  EXPECT_EQ(deviceRows(), 1);
  EXPECT_TRUE(cli->IsConnected());
}

TEST_F(Loopback, InfoQueryTimeoutResendAndNoResendAfterAuthError) {
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(events.wait(events::Kind::Connected));
  std::atomic<int> seen{0};
  std::atomic<int> mode{0};  // 0: stay silent, 1: drop then answer, 2: send a 401 stream error
  FakeWA* fw = server.get();
  server->setIqHandler([&, fw](int, const Node& iq) {
    if (iq.AttrGetter().OptionalString("xmlns") != "test") return testing::IqReply::builtin();
    int n = ++seen;
    switch (mode.load()) {
      case 0:
        return testing::IqReply::ignore();
      case 1:
        return n == 2 ? testing::IqReply::drop() : testing::IqReply::answer(fakenodes::iqResult(iq));
      default:
        (void)fw->send(fakenodes::streamError("401"));
        return testing::IqReply::ignore();
    }
  });
  auto testQuery = [] {
    infoQuery q;
    q.Namespace = "test";
    q.Type = "get";
    q.To = ServerJID;
    return q;
  };
  infoQuery q = testQuery();
  q.Timeout = 200ms;
  auto r = cli->sendIQ(bg, q);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pv::is(r.error(), ErrIQTimedOut));

  mode = 1;
  auto retried = cli->sendIQ(bg, testQuery());
  ASSERT_TRUE(retried) << retried.error().message() << log->dump();
  EXPECT_EQ(seen.load(), 3);
  // The resend carries the same request on the new connection.
  std::vector<std::string> ids;
  for (auto& rn : server->received()) {
    if (rn.node.Tag == "iq" && rn.node.AttrGetter().OptionalString("xmlns") == "test") {
      ids.push_back(rn.node.AttrGetter().OptionalString("id"));
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_EQ(events.count(events::Kind::Disconnected), 1u);
  ASSERT_TRUE(events.wait(events::Kind::Connected, 2));

  mode = 2;
  auto cut = cli->sendIQ(bg, testQuery());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(matches(cut.error(), ErrIQDisconnected)) << cut.error().message();
  EXPECT_EQ(seen.load(), 4) << "no resend after an authentication stream error";
}


// Login order: whoever sees the client logged in must find this login's own LID already stored.
// The client's log lines about the LID are written while the success node is handled; each one
// records whether the client already said "logged in" and which LID the device had then.
class LoginStateProbe final : public Logger {
 public:
  LoginStateProbe(LoggerPtr inner, std::shared_ptr<store::Device> device) : inner_(std::move(inner)), device_(std::move(device)) {}
  void watch(const std::shared_ptr<Client>& c) {
    std::lock_guard l(m_);
    client_ = c;
  }
  LoggerPtr Sub(std::string_view module) override { return inner_->Sub(module); }
  void write(Level level, std::string_view text) override {
    if (text.find("LID") != std::string_view::npos) {
      std::lock_guard l(m_);
      if (auto c = client_.lock(); c && c->IsLoggedIn()) loggedInWith_.push_back(device_->LID.toString());
    }
    inner_->write(level, text);
  }
  std::vector<std::string> loggedInWith() {
    std::lock_guard l(m_);
    return loggedInWith_;
  }

 private:
  LoggerPtr inner_;
  std::shared_ptr<store::Device> device_;
  std::mutex m_;
  std::weak_ptr<Client> client_;
  std::vector<std::string> loggedInWith_;
};

TEST_F(Loopback, LoggedInOnlyOnceTheOwnLIDIsStored) {
  const std::string serverLID = "123456789012345@lid";
  for (const char* stored : {"", "999999@lid"}) {
    SCOPED_TRACE(std::string("stored LID ") + stored);
    if (cli) cli->Disconnect();
    device->LID = *stored ? ParseJID(stored).value() : JID{};
    ASSERT_TRUE(device->Save(bg));
    auto probe = std::make_shared<LoginStateProbe>(log, device);
    cli = Client::NewClient(device, probe, settings);
    probe->watch(cli);
    auto connected = std::make_shared<testsupport::EventLog>();
    cli->AddEventHandler([connected](const events::EventPtr& e) { connected->add(e); });

    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(5s)) << log->dump();
    EXPECT_EQ(device->LID.toString(), serverLID);
    EXPECT_EQ(device->LIDs->GetPNForLID(bg, device->LID).value().User, "1234567890");
    for (const auto& lid : probe->loggedInWith()) EXPECT_EQ(lid, serverLID) << "logged in while the own LID was " << lid;
    ASSERT_TRUE(connected->wait(events::Kind::Connected));
  }
  EXPECT_EQ(log->count("Stored LID doesn't match one in connect success: 999999@lid != 123456789012345@lid"), 1u);
}

}  // namespace
}  // namespace tandri
