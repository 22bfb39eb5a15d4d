// A linked client on the loopback chat server with a directory of other users, and Signal peers
// (libsignal-protocol-c on its own in-memory store) for their devices: each peer publishes its
// bundle through the server and decrypts the parts that are addressed to it.
#pragma once

#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/store/tests/signal_peer.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/fakewa/lookups.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace tandri::sendtest {

using namespace std::chrono_literals;
using E2E = WAWebProtobufsE2E::Message;
using testing::AckPlan;

inline JID jid(const char* s) { return ParseJID(s).value(); }

// Both addresses carry device 5, which Peer::open uses as the sender's device number and the tests
// list among the own user's devices. Change them together.
inline const JID ownPN = jid("1234567890:5@s.whatsapp.net");
inline const JID ownLID = jid("123456789012345:5@lid");
inline const char* ownName = "me";  // the peers' name for this device

// Serialization puts a type byte before the 32 key bytes, so 33 bytes become 32, the raw form used
// in the published bundle.
inline pv::Bytes pubBytes(ec_public_key* k) {
  signal_buffer* b = nullptr;
  store::testing::check(ec_public_key_serialize(&b, k), "serialize key");
  pv::Bytes out = store::testing::take(b);
  return pv::Bytes(out.begin() + 1, out.end());  // without the key-type byte
}

// One remote device with its own Signal identity.
struct Peer {
  JID device;
  store::testing::SignalPeer signal;
  explicit Peer(JID d) : device(std::move(d)), signal(device.toString()) {}

  testing::PeerBundle bundle() {
    session_pre_key_bundle* b = signal.bundle(device.Device);
    testing::PeerBundle out;
    out.registrationID = session_pre_key_bundle_get_registration_id(b);
    out.identity = pubBytes(session_pre_key_bundle_get_identity_key(b));
    out.preKey = testing::UploadedPreKey{session_pre_key_bundle_get_pre_key_id(b),
                                         pubBytes(session_pre_key_bundle_get_pre_key(b)), {}};
    signal_buffer* sig = session_pre_key_bundle_get_signed_pre_key_signature(b);
    out.signedPreKey = testing::UploadedPreKey{session_pre_key_bundle_get_signed_pre_key_id(b),
                                               pubBytes(session_pre_key_bundle_get_signed_pre_key(b)),
                                               pv::Bytes(signal_buffer_data(sig), signal_buffer_data(sig) + signal_buffer_len(sig))};
    // The getters return pointers that belong to the bundle, so it is released only after keys and
    // signature have been copied into out.
    SIGNAL_UNREF(b);
    return out;
  }

  // The plaintext of a part with the padding checked and stripped.
  pv::Bytes open(const std::string& type, const pv::Bytes& data) {
    // A "pkmsg" also carries what is needed to set up the session; any other type is read as a
    // message of an existing session.
    std::string plain = signal.decrypt(ownName, 5, type == "pkmsg" ? CIPHERTEXT_PREKEY_TYPE : CIPHERTEXT_SIGNAL_TYPE, data);
    return unpad(pv::Bytes(plain.begin(), plain.end()));
  }

  // The last byte gives the padding length and is repeated that often: {h, i, 3, 3, 3} has n = 3,
  // bytes 2 to 4 are checked and {h, i} is returned. Empty input returns early because back()
  // needs an element.
  static pv::Bytes unpad(pv::Bytes b) {
    EXPECT_FALSE(b.empty());
    if (b.empty()) return b;
    uint8_t n = b.back();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 15);
    EXPECT_GE(b.size(), n);
    for (size_t i = b.size() - n; i < b.size(); i++) EXPECT_EQ(b[i], n) << "padding byte " << i;
    b.resize(b.size() - n);
    return b;
  }
};

// A node without attributes and a missing key both give "", so comparing with "" checks for
// absence. A value of another kind gives "<other>" and cannot pass for an absent one.
inline std::string attrText(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "<other>";
}

// Content that is not a Blob, such as a child list, gives empty bytes rather than an error.
inline pv::Bytes blobOf(const Node& n) {
  const auto* b = std::get_if<Blob>(&n.Content);
  return b ? b->toBytes() : pv::Bytes();
}

inline std::vector<std::string> childTags(const Node& n) {
  std::vector<std::string> out;
  for (const Node& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

inline E2E text(const std::string& t) {
  E2E m;
  m.set_conversation(t);
  return m;
}

inline E2E parse(const pv::Bytes& b) {
  E2E m;
  EXPECT_TRUE(m.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return m;
}

// Handshake (2 s) and one request (3 s) together stay below the 10 s that connect() waits, so a
// stuck login step times out inside the client first.
inline ClientSettings scaledSettings() {
  ClientSettings s;
  s.requestTimeout = 3s;
  s.handshakeTimeout = 2s;
  s.keepAliveIntervalMin = 10s;
  s.keepAliveIntervalMax = 11s;
  s.reconnectStep = 20ms;
  s.retryReconnectWait = 3s;
  s.handlerQueueCloseWait = 1s;
  s.frameCloseTimeout = 1s;
  s.messageSendTimeout = 2s;
  return s;
}

// A test registers users and LID pairs, calls connect(), sends, then reads the result with
// messageStanza() and openParts(). SetUp does not connect, which leaves room for that preparation.
class SendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeWAOptions opts;
    opts.defaultScript.login = testing::Login::success(ownLID.toString());
    auto fw = testing::FakeWA::start(std::move(opts));
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    // The directory and the lookups work on the running server, so they can be made only after it
    // has started.
    directory = std::make_unique<testing::FakeDirectory>(*server);
    // Group queries are answered as the server does (an unknown group: 404 item-not-found).
    lookups.emplace(*server);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    // Only the phone-number address is set here. The LID comes from the login answer configured
    // above, so code that needs device->LID must run after connect().
    testing::markLinked(*device, ownPN);
    ASSERT_TRUE(container->PutDevice(bg, *device));
  }

  // Returns once the Connected event was dispatched: the login handler has written the device's
  // LID by then.
  void connect(Clock& clock = Clock::real()) {
    cli = Client::NewClient(device, log, settings, clock);
    // The handler stays registered after this function returns, so it shares ownership of the
    // promise and the flag. A second Connected event, as after a reconnect, must not call
    // set_value again, which would throw; call_once prevents that.
    auto connected = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    cli->AddEventHandler([connected, once](const events::EventPtr& e) {
      if (e->kind() == events::Kind::Connected) std::call_once(*once, [&] { connected->set_value(); });
    });
    ASSERT_TRUE(cli->Connect());
    ASSERT_EQ(connected->get_future().wait_for(10s), std::future_status::ready) << log->dump();
    ASSERT_EQ(device->LID, ownLID);
  }

  // The client goes first, so that it does not see the server vanish and try to reconnect. It is
  // null when a test never connected.
  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  // A user with these devices (on the user's server), each a peer with a published bundle.
  void addUser(const JID& user, std::vector<uint16_t> devices, std::vector<uint16_t> hosted = {}) {
    std::vector<testing::DirectoryDevice> list;
    for (uint16_t d : devices) {
      list.push_back({d, false});
      JID dev = user;
      dev.Device = d;
      auto p = std::make_unique<Peer>(dev);
      server->setPeerBundle(dev.toString(), p->bundle());
      // Device 0 has the same text as the bare user JID, so peer("777000111@lid") finds the first
      // device of that user.
      peers[dev.toString()] = std::move(p);
    }
    // Hosted devices appear in the device list only: they get no peer and no bundle, so
    // openParts() could not open a part for them.
    for (uint16_t d : hosted) list.push_back({d, true});
    directory->setDevices(user, list);
  }

  void pairLID(const JID& pn, const JID& lid) { ASSERT_TRUE(device->LIDs->PutLIDMapping(bg, lid, pn)); }

  // An unregistered device makes at() throw, which fails the test, so a part sent to an unexpected
  // device does not go unnoticed.
  Peer& peer(const std::string& device) { return *peers.at(device); }

  // The n-th (0-based) message stanza the server received.
  Node messageStanza(size_t n = 0) {
    std::vector<Node> found;
    server->waitUntil([&] {
      // The predicate may run several times and scans from the start each time; without clearing,
      // earlier stanzas would be counted twice. The index n covers all message stanzas, peer
      // messages included.
      found.clear();
      for (auto& r : server->received())
        if (r.node.Tag == "message") found.push_back(r.node);
      return found.size() > n;
    });
    EXPECT_GT(found.size(), n);
    // After a timeout the caller gets an empty node, and the failed expectation above marks the
    // test.
    return found.size() > n ? found[n] : Node{};
  }

  // Every "to" part of a stanza by its "jid", opened by that device's peer.
  std::map<std::string, std::pair<std::string, pv::Bytes>> openParts(const Node& stanza) {
    // The map sorts by JID text, so the order of the parts in the stanza is lost. Open a stanza
    // only once: decrypting advances the peer's session, and a repeated message is rejected.
    std::map<std::string, std::pair<std::string, pv::Bytes>> out;
    for (const Node& to : stanza.GetChildByTag({"participants"}).GetChildren()) {
      const Node& enc = to.GetChildByTag({"enc"});
      std::string dev = attrText(to, "jid");
      std::string type = attrText(enc, "type");
      out[dev] = {type, peer(dev).open(type, blobOf(enc))};
    }
    return out;
  }

  const Context bg = Context::background();
  // Handed to the client in connect(), so a test that needs other values changes them before that
  // call.
  ClientSettings settings = scaledSettings();
  // Members are destroyed in reverse order, so the client, device and container declared below let
  // go before the database does.
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::unique_ptr<testing::FakeWA> server;
  std::unique_ptr<testing::FakeDirectory> directory;
  std::optional<testing::LookupsServer> lookups;
  std::shared_ptr<Client> cli;
  std::map<std::string, std::unique_ptr<Peer>> peers;
};

}  // namespace tandri::sendtest
