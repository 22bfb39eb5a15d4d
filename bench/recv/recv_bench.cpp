// The receiving road next to its physical reference, on the same ciphertexts in the same run:
//   - 1,000 messages of a fake peer (pkmsg once, then msg) through the loopback server and the
//     client: frame intake, stanza parsing, decryption inside the decrypted-event buffer's
//     transaction, decoding, the Message event, buffer clearing and the delivery receipt;
//   - the bare libsignal decryption of the same 1,000 ciphertexts by a twin of the client device
//     (same keys, the session copied from the client's store).
// Both benchmarks run the same iteration (set up, encrypt 1,000, feed the client, feed the
// twin) and each reports its own part as manual time, so the ratio compares equal work.
#include "bench/main/run.hpp"
#include "bench/recv/bench_client.hpp"
#include "tandri/binary/attrs.hpp"
#include "tandri/client.hpp"
#include "tandri/store/signal_context.hpp"
#include "tandri/store/signal_store.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <benchmark/benchmark.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <atomic>
#include <chrono>

using namespace tandri;
using tandri::testing::FakePeer;

namespace {

constexpr int kMessages = 1000;
const JID kSelf = ParseJID("1234567890:5@s.whatsapp.net").value();

std::string idText(const Node& n) {
  const AttrValue* v = n.Attrs ? n.Attrs->find("id") : nullptr;
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

struct Rig {
  std::unique_ptr<tandri::testing::FakeWA> server;
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<Client> cli;
  std::atomic<int> delivered{0};
  int round = 0;

  bool start() {
    auto fw = tandri::testing::FakeWA::start({});
    if (!fw) return false;
    server = std::move(*fw);
    ChatEndpoint::useForTesting(
        {server->url(), "https://web.whatsapp.com", server->rootPublicKey(), HTTPClient{false, server->caPEM()}});
    auto d = sqldb::DB::open("file:recv-bench?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
      if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
      return {};
    });
    if (!d) return false;
    db = *d;
    auto made = pv::bench::makeBenchClient(db, kSelf);
    container = made.container;
    device = made.device;
    cli = made.cli;
    cli->AddEventHandler([this](const events::EventPtr& e) {
      if (e->kind() == events::Kind::Message) delivered.fetch_add(1);
    });
    return cli->Connect() && cli->WaitForConnection(std::chrono::seconds(10)) && server->waitForPreKeyUploads(1);
  }
  ~Rig() {
    if (cli) cli->Disconnect();
  }

  // The client's session with `peer` in the library's form, after the client answered once
  // (so the peer's next parts are normal messages).
  pv::Bytes answerAndExport(FakePeer& peer) {
    auto lock = store::lockSignalLibrary();
    store::SignalStore st(*device, Context::background());
    std::string name = peer.jid().SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(peer.jid().Device)};
    session_cipher* c = nullptr;
    session_cipher_create(&c, st.get(), &addr, store::signalContext());
    ciphertext_message* m = nullptr;
    pv::Bytes body = tandri::testing::padPlaintext(tandri::testing::textMessage("ok"));
    session_cipher_encrypt(c, body.data(), body.size(), &m);
    session_cipher_free(c);
    signal_buffer* s = ciphertext_message_get_serialized(m);
    pv::Bytes wire(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s));
    bool pre = ciphertext_message_get_type(m) == CIPHERTEXT_PREKEY_TYPE;
    SIGNAL_UNREF(m);
    session_record* rec = nullptr;
    signal_protocol_session_load_session(st.get(), &rec, &addr);
    signal_buffer* ser = nullptr;
    session_record_serialize(&ser, rec);
    pv::Bytes out(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
    signal_buffer_free(ser);
    SIGNAL_UNREF(rec);
    lock.unlock();
    (void)peer.decrypt(kSelf, pre ? "pkmsg" : "msg", wire);
    return out;
  }
};

// One logged-in client for the whole run, disconnected by main before the process exits.
std::unique_ptr<Rig> theRig;
bool rigFailed = false;
Rig* rigPtr() {
  if (!theRig && !rigFailed) {
    theRig = std::make_unique<Rig>();
    if (!theRig->start()) {
      theRig.reset();
      rigFailed = true;
    }
  }
  return theRig.get();
}

struct Times {
  double client = 0, bare = 0;
};

// One round: a new peer, its first message (pkmsg) and the client's answer outside the timing,
// then 1,000 normal messages through the client and the same bytes through the twin.
bool runRound(Times& t) {
  Rig& r = *rigPtr();
  int round = ++r.round;
  FakePeer peer(ParseJID("555" + std::to_string(1000000 + round) + ":1@s.whatsapp.net").value());
  tandri::testing::PeerLink link(*r.server, peer, kSelf);
  std::string first = "R" + std::to_string(round) + "-first";
  if (!link.sendText(first, "hello")) return false;
  if (!r.server->waitForNode(
          [&](const tandri::testing::ReceivedNode& n) { return n.node.Tag == "receipt" && idText(n.node) == first; }))
    return false;
  pv::Bytes session = r.answerAndExport(peer);

  std::vector<tandri::testing::EncPart> parts;
  std::vector<Node> stanzas;
  parts.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    auto p = peer.encrypt(kSelf, tandri::testing::textMessage("message number " + std::to_string(i)));
    if (!p || p->type != "msg") return false;
    parts.push_back(*p);
    stanzas.push_back(tandri::testing::messageStanza(peer.jid(), "R" + std::to_string(round) + "-" + std::to_string(i),
                                                     {tandri::testing::encNode(*p)}));
  }
  const std::string last = idText(stanzas.back());

  auto t0 = std::chrono::steady_clock::now();
  for (const Node& n : stanzas) {
    if (!r.server->send(n)) return false;
  }
  if (!r.server->waitForNode(
          [&](const tandri::testing::ReceivedNode& n) { return n.node.Tag == "receipt" && idText(n.node) == last; },
          std::chrono::seconds(120)))
    return false;
  auto t1 = std::chrono::steady_clock::now();

  // The twin: the client's keys and the session as the client holds it after its answer.
  tandri::testing::PeerKeys keys;
  keys.identity = r.device->IdentityKey;
  keys.registrationID = r.device->RegistrationID;
  keys.signedPreKey = r.device->SignedPreKey;
  FakePeer twin(kSelf, keys);
  twin.importSession(peer.jid(), session);
  auto t2 = std::chrono::steady_clock::now();
  for (const auto& p : parts) {
    auto plain = twin.decrypt(peer.jid(), p.type, p.ciphertext);
    if (!plain) return false;
    benchmark::DoNotOptimize(plain->data());
  }
  auto t3 = std::chrono::steady_clock::now();
  t.client = std::chrono::duration<double>(t1 - t0).count();
  t.bare = std::chrono::duration<double>(t3 - t2).count();
  return true;
}

// `client`: time the client's part of each round, else the twin's.
void BM_Round(benchmark::State& state, bool client) {
  if (!rigPtr()) return state.SkipWithError("rig");
  for (auto _ : state) {
    Times t;
    if (!runRound(t)) return state.SkipWithError("round");
    state.SetIterationTime(client ? t.client : t.bare);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Round, ReceiveDecryptHandle, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Round, BareSignalDecrypt, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void stopLatencyRig();  // latency.cpp

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  size_t failed = pv::bench::runReportingErrors();
  theRig.reset();
  stopLatencyRig();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
