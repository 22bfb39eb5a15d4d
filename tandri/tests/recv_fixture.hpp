// A linked client logged in at the loopback server, with a fake peer that has a session to it,
// for the receiving road's tests. The client acknowledges synchronously and keeps decrypted
// plaintexts in the buffer, as the service runs it.
#pragma once

#include "tandri/tests/event_log.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/proto/waE2E/WAWebProtobufsE2E.pb.h"
#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqlstore/upgrades/tests/temp_db.hpp"
#include "tandri/tests/recording_logger.hpp"
#include "tandri/util/select.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <gtest/gtest.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <condition_variable>
#include <mutex>

namespace tandri::recvtest {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::FakeWA;
using testing::PeerLink;

inline JID jid(const char* s) { return ParseJID(s).value(); }

using Events = testsupport::EventLog;

inline std::string attr(const Node& n, std::string_view key) {
  const AttrValue* v = n.Attrs ? n.Attrs->find(key) : nullptr;
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<JID>(v)) return j->toString();
  return "<other>";
}

class RecvTest : public ::testing::Test {
 protected:
  const JID self = jid("1234567890:5@s.whatsapp.net");

  void SetUp() override {
    auto fw = FakeWA::start();
    ASSERT_TRUE(fw) << fw.error().message();
    server = std::move(*fw);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    auto c = store::Container::NewWithDB(db.db, "sqlite3", nullptr);
    ASSERT_TRUE(c);
    container = *c;
    ASSERT_TRUE(container->Upgrade(bg));
    device = container->NewDevice();
    testing::markLinked(*device, self);
    ASSERT_TRUE(container->PutDevice(bg, *device));
    ClientSettings settings = clientSettings;
    settings.requestTimeout = 3s;
    settings.requestFromPhoneDelay = 50ms;
    cli = Client::NewClient(device, log, settings);
    cli->SynchronousAck = true;
    cli->EnableDecryptedEventBuffer = true;
    cli->AddEventHandlerWithSuccessStatus([ev = events, fail = failNext](const events::EventPtr& e) {
      ev->add(e);
      return !(e->kind() == events::Kind::Message && fail->exchange(false));
    });
  }

  void connect() {
    ASSERT_TRUE(cli->Connect());
    ASSERT_TRUE(cli->WaitForConnection(10s));
    ASSERT_TRUE(server->waitForPreKeyUploads(1));
  }

  void TearDown() override {
    if (cli) cli->Disconnect();
    server.reset();
  }

  // What the client's device would send over its session to `peer` (the sending road is not
  // here): makes the peer's next parts normal messages.
  void answerFromClient(FakePeer& peer) {
    auto lock = store::lockSignalLibrary();
    store::SignalStore st(*device, bg);
    std::string name = peer.jid().SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(peer.jid().Device)};
    session_cipher* c = nullptr;
    ASSERT_EQ(session_cipher_create(&c, st.get(), &addr, store::signalContext()), 0);
    ciphertext_message* m = nullptr;
    pv::Bytes body = testing::padPlaintext(testing::textMessage("ok"));
    ASSERT_EQ(session_cipher_encrypt(c, body.data(), body.size(), &m), 0);
    session_cipher_free(c);
    signal_buffer* s = ciphertext_message_get_serialized(m);
    pv::Bytes wire(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
    std::string type = ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
    SIGNAL_UNREF(m);
    lock.unlock();
    ASSERT_TRUE(peer.decrypt(self, type, wire));
  }

  // Whether `s` fired within `limit`.
  static bool firedWithin(const Signal& s, Duration limit) {
    auto [timed, stop] = Context::background().withTimeout(limit);
    Select sel;
    const int fired = sel.signal(s);
    sel.done(timed);
    const bool ok = sel.wait() == fired;
    stop();
    return ok;
  }

  // Stanzas the client sent with this tag and "id".
  std::vector<Node> sent(const std::string& tag, const std::string& id) {
    std::vector<Node> out;
    for (auto& r : server->received()) {
      if (r.node.Tag == tag && attr(r.node, "id") == id) out.push_back(r.node);
    }
    return out;
  }

  // Waits until the client has answered `id` with `n` stanzas of this tag.
  bool waitSent(const std::string& tag, const std::string& id, size_t n) {
    return server->waitUntil([&] { return sent(tag, id).size() >= n; });
  }

  // A marker stanza after `id`: once its ack is there, everything the client would send for the
  // earlier stanza was sent (stanzas are handled in order).
  void settle(PeerLink& link) {
    std::string id = "SETTLE" + std::to_string(++settles);
    ASSERT_TRUE(link.send(testing::messageStanza(link.peer().jid(), id, {})));
    ASSERT_TRUE(waitSent("ack", id, 1));
  }

  const Context bg = Context::background();
  ClientSettings clientSettings;  // what a fixture's constructor changes for its client
  store::testing::TempDB db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::unique_ptr<FakeWA> server;
  std::shared_ptr<Client> cli;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<std::atomic<bool>> failNext = std::make_shared<std::atomic<bool>>(false);
  int settles = 0;
};

}  // namespace tandri::recvtest
