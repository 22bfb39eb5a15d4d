// Pairing by QR code against the loopback chat server and the fake phone: the codes of a
// registration connection, a scan through to the login of the new device, and the faults (wrong
// HMAC, bad account signature, a refusal by the server, a refusing PrePairCallback), each with
// what is stored afterwards and what the server was answered.
#include "common/encoding.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/tests/pairing_rig.hpp"

#include <thread>

namespace tandri {
namespace {

using namespace std::chrono_literals;
using testing::FakePhone;
using testing::PhoneFault;

class Pairing : public testsupport::PairingRig {
 protected:
  // Takes the channel, connects and returns the first code.
  std::string firstCode() {
    auto ch = cli->GetQRChannel(chanCtx);
    EXPECT_TRUE(ch);
    qr = *ch;
    EXPECT_TRUE(cli->Connect());
    auto [waitCtx, cancel] = bg.withTimeout(10s);
    auto item = qr->recv(waitCtx);
    cancel();
    EXPECT_TRUE(item) << log->dump();
    if (!item) return {};
    EXPECT_EQ(item->Event, "code");
    EXPECT_EQ(item->Timeout, 60s);
    return item->Code;
  }

  // The items after the codes, up to the closing of the channel.
  std::vector<std::string> finalItems() {
    std::vector<std::string> out;
    for (;;) {
      auto [waitCtx, cancel] = bg.withTimeout(10s);
      auto it = qr->recv(waitCtx);
      cancel();
      if (!it) {
        EXPECT_TRUE(pv::is(it.error(), ErrChanClosed)) << log->dump();
        return out;
      }
      if (it->Event != "code") out.push_back(it->Event + (it->Error ? ": " + it->Error.message() : ""));
    }
  }

  int64_t deviceRows() { return db.count("SELECT count(*) FROM tandri_device"); }
  int64_t identityRows(const std::string& address) {
    return db.count("SELECT count(*) FROM tandri_identity_keys WHERE their_id='" + address + "'");
  }

  Context chanCtx = Context::background();
  std::optional<Chan<QRChannelItem>> qr;
};

TEST_F(Pairing, CodesNameTheDeviceKeysAndTheServersReferences) {
  cli->QRClientType = "c";
  std::string code = firstCode();
  auto parsed = FakePhone::parseQR(code);
  ASSERT_TRUE(parsed) << parsed.error().message() << " in " << code;
  EXPECT_EQ(parsed->noisePub, device->NoiseKey.Pub);
  EXPECT_EQ(parsed->identityPub, device->IdentityKey.Pub);
  EXPECT_EQ(parsed->advSecret, pv::Bytes(device->AdvSecretKey.view().begin(), device->AdvSecretKey.view().end()));
  EXPECT_EQ(parsed->clientType, "c");
  EXPECT_EQ(parsed->ref, phone->refs().at(0));
  EXPECT_EQ(code.rfind("https://wa.me/settings/linked_devices#2@", 0), 0u);
  auto e = events->wait(events::Kind::QR);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as<events::QR>()->Codes.size(), 6u);
  // The query was acknowledged.
  EXPECT_TRUE(server->waitForNode([](const testing::ReceivedNode& n) {
    return n.node.Tag == "iq" && n.node.Attrs && n.node.Attrs->find("id") &&
           std::get<std::string>(*n.node.Attrs->find("id")) == "pair-device-1";
  }));
  // No code (and so no ADV secret) in any log line, debug included.
  for (const auto& ln : log->lines()) EXPECT_EQ(ln.text.find(parsed->ref), std::string::npos) << ln.text;
}

TEST_F(Pairing, ScanStoresCountersignsConfirmsAndLogsInAsTheNewDevice) {
  std::string code = firstCode();
  ASSERT_TRUE(phone->scan(code));
  auto answer = phone->waitAnswer(0);
  ASSERT_TRUE(answer) << log->dump();
  EXPECT_TRUE(answer->confirmed) << answer->problem << answer->errorText;
  EXPECT_EQ(finalItems(), std::vector<std::string>{"success"});

  auto ok = events->wait(events::Kind::PairSuccess);
  ASSERT_TRUE(ok);
  const auto* ps = ok->as<events::PairSuccess>();
  EXPECT_EQ(ps->ID.toString(), "15551234567:11@s.whatsapp.net");
  EXPECT_EQ(ps->LID.toString(), "123456789012345:11@lid");
  EXPECT_EQ(ps->BusinessName, "Fern Bakery");
  EXPECT_EQ(ps->Platform, "android");

  // Stored: the device with its countersigned identity, which keeps the account key; the main
  // device's identity under the LID with device 0.
  EXPECT_EQ(deviceRows(), 1);
  ASSERT_TRUE(device->Account);
  EXPECT_EQ(device->Account->accountsignaturekey(),
            std::string(phone->accountKey().Pub.begin(), phone->accountKey().Pub.end()));
  EXPECT_EQ(device->Account->devicesignature().size(), 64u);
  JID mainLID = ps->LID;
  mainLID.Device = 0;
  EXPECT_EQ(identityRows(mainLID.signalAddress().toString()), 1);
  EXPECT_EQ(identityRows(ps->LID.signalAddress().toString()), 0);
  auto reloaded = container->GetFirstDevice(bg);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->GetJID(), ps->ID);
  EXPECT_EQ((*reloaded)->BusinessName, "Fern Bakery");

  // 515, then the login of the new device.
  ASSERT_TRUE(events->wait(events::Kind::Connected)) << log->dump();
  auto conns = server->connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_TRUE(conns[0].handshake->registration);
  EXPECT_FALSE(conns.back().handshake->registration);
  EXPECT_EQ(conns.back().handshake->username, 15551234567u);
  EXPECT_EQ(conns.back().handshake->device, 11u);
  EXPECT_TRUE(cli->IsLoggedIn());
  EXPECT_EQ(log->count("Successfully paired 15551234567:11@s.whatsapp.net"), 1u);
}

// Each fault: the answer the phone got, the pairing error, and nothing stored. A pair-success
// whose device address is missing or not a user's is refused although it is otherwise sound.
TEST_F(Pairing, FaultsAreAnsweredReportedAndLeaveNothingStored) {
  struct Case {
    PhoneFault fault;
    int64_t code;
    std::string text;
    pv::Error err;
  } cases[] = {
      {PhoneFault::WrongHMAC, 401, "hmac-mismatch", ErrPairInvalidDeviceIdentityHMAC},
      {PhoneFault::BadAccountSignature, 401, "signature-mismatch", ErrPairInvalidDeviceSignature},
      {PhoneFault::NoDeviceChild, 500, "internal-error", ErrPairInvalidDeviceAddress},
      {PhoneFault::GroupDeviceAddress, 500, "internal-error", ErrPairInvalidDeviceAddress},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    if (i > 0) {
      events = std::make_shared<testsupport::Events>();
      cli = Client::NewClient(device, log, settings());
      cli->AddEventHandler([ev = events](const events::EventPtr& e) { ev->add(e); });
    }
    phone->setFault(c.fault);
    std::string code = firstCode();
    ASSERT_TRUE(phone->scan(code));
    auto answer = phone->waitAnswer(i);
    ASSERT_TRUE(answer) << log->dump();
    EXPECT_FALSE(answer->confirmed);
    EXPECT_EQ(answer->errorCode, c.code);
    EXPECT_EQ(answer->errorText, c.text);
    auto items = finalItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], "error: " + c.err.message());
    auto pe = events->wait(events::Kind::PairError);
    ASSERT_TRUE(pe);
    EXPECT_TRUE(pv::is(pe->as<events::PairError>()->Error, c.err));
    EXPECT_EQ(pe->as<events::PairError>()->ID, answer->device);
    EXPECT_EQ(deviceRows(), 0);
    EXPECT_FALSE(device->ID);
    EXPECT_FALSE(cli->IsConnected());
  }
  EXPECT_EQ(log->count("Invalid HMAC from pair success message"), 1u);
}

// A store that fails: before the device is saved nothing changes, not even in memory (the next
// pairing can start); after it, the saved device is deleted again.
TEST_F(Pairing, StoreFailuresLeaveNoHalfLinkedDevice) {
  struct Case {
    std::string breakSQL;
    std::string err;
    bool deleted;
  } cases[] = {
      {"ALTER TABLE tandri_device RENAME TO tandri_device_gone", "failed to save device store: ", false},
      {"DROP TABLE tandri_identity_keys", "failed to store main device identity: ", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.breakSQL);
    if (i > 0) newClient();
    std::string code = firstCode();
    ASSERT_TRUE(db.db->exec(bg, c.breakSQL));
    ASSERT_TRUE(phone->scan(code));
    auto answer = phone->waitAnswer(i);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->errorCode, 500);
    EXPECT_EQ(answer->errorText, "internal-error");
    auto pe = events->wait(events::Kind::PairError);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->as<events::PairError>()->Error.message().rfind(c.err, 0), 0u) << pe->as<events::PairError>()->Error.message();
    EXPECT_FALSE(device->ID);
    EXPECT_EQ(device->Deleted, c.deleted);
    if (!c.deleted) {
      EXPECT_TRUE(device->LID.isEmpty());
      ASSERT_TRUE(db.db->exec(bg, "ALTER TABLE tandri_device_gone RENAME TO tandri_device"));
      auto again = cli->GetQRChannel(bg);
      EXPECT_TRUE(again) << (again ? "" : again.error().message());
    }
    EXPECT_EQ(deviceRows(), 0);
  }
}

TEST_F(Pairing, RefusingCallbackStoresNothing) {
  JID asked;
  cli->PrePairCallback = [&](const JID& id, const std::string& platform, const std::string& biz) {
    asked = id;
    EXPECT_EQ(platform, "android");
    EXPECT_EQ(biz, "Fern Bakery");
    return false;
  };
  ASSERT_TRUE(phone->scan(firstCode()));
  auto answer = phone->waitAnswer(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->errorCode, 500);
  EXPECT_EQ(answer->errorText, "internal-error");
  EXPECT_EQ(asked, answer->device);
  auto pe = events->wait(events::Kind::PairError);
  ASSERT_TRUE(pe);
  EXPECT_TRUE(pv::is(pe->as<events::PairError>()->Error, ErrPairRejectedLocally));
  EXPECT_EQ(deviceRows(), 0);
}

// The server refuses the confirmed device: the pairing looked good to the client, but the login
// that follows fails with 401 and the device is deleted again.
TEST_F(Pairing, DeviceRefusedByTheServerIsDeletedAtLogin) {
  phone->setFault(PhoneFault::RefuseConfirmation);
  ASSERT_TRUE(phone->scan(firstCode()));
  ASSERT_TRUE(events->wait(events::Kind::PairSuccess));
  auto lo = events->wait(events::Kind::LoggedOut);
  ASSERT_TRUE(lo) << log->dump();
  EXPECT_TRUE(lo->as<events::LoggedOut>()->OnConnect);
  // The client deletes the device after dispatching LoggedOut; nothing announces the end of it,
  // so the row count is watched (the device record itself is the client's while it does so).
  for (int i = 0; i < 2000 && deviceRows() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(deviceRows(), 0);
}

// The server honours a code only for as long as the client shows it: the first for 60 s, each
// further one 20 s more.
class PairingOnTheServersClock : public Pairing {
 protected:
  testing::FakePhoneOptions phoneOptions() override {
    testing::FakePhoneOptions o;
    o.clock = &serverClock;
    return o;
  }
  ManualClock serverClock;
};

TEST_F(PairingOnTheServersClock, ExpiredCodeIsRefusedAndTheNextOneStillPairs) {
  std::string first = firstCode();
  serverClock.advance(61s);
  auto st = phone->scan(first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the code has expired");
  auto refs = phone->refs();
  ASSERT_EQ(refs.size(), 6u);
  // The client's second code: the same text with the second reference.
  std::string second = first;
  second.replace(second.find(refs[0]), refs[0].size(), refs[1]);
  ASSERT_TRUE(phone->scan(second));
  auto answer = phone->waitAnswer(0);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->confirmed) << answer->problem;
  EXPECT_EQ(finalItems(), std::vector<std::string>{"success"});
}

// A code of a connection that is gone cannot be scanned: the phone refuses it.
TEST_F(Pairing, ScanAfterTheCodesEndedIsRefused) {
  auto [ctx, cancel] = bg.withCancel();
  chanCtx = ctx;
  std::string code = firstCode();
  cancel();
  EXPECT_TRUE(finalItems().empty());  // closed without a final item
  ASSERT_TRUE(server->waitForClosed(0));
  auto st = phone->scan(code);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the pairing connection has ended");
  EXPECT_TRUE(phone->outcomes().empty());
}

}  // namespace
}  // namespace tandri
