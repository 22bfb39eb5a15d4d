// The sending road next to its physical references, in the same run:
//   - a send to a group with 256 member devices (128 users with 2 devices each) through Client and
//     the loopback server (device lists from the cache, one prefetch and one write-back of the
//     256 sessions, one group encryption, 256 pairwise parts, the stanza, the ack) next to the bare
//     libsignal loop that encrypts the same plaintext (the sender-key distribution message) for
//     256 sessions held in memory; once while every part is a pre-key message (sessions made from
//     bundles) and once with normal messages (sessions that the devices opened towards this one).
//     Each case has a group and 256 peer devices of its own: the peers of the pre-key group never
//     answer, so its sessions stay pre-key sessions whatever ran before;
//   - a one-to-one send's round trip through Client next to an info query's round trip on the
//     same connection.
#include "tandri/client.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/tests/signal_peer.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakepeer/fake_peer.hpp"
#include "testing/fakepeer/stanzas.hpp"
#include "testing/fakewa/directory.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include "waE2E/WAWebProtobufsE2E.pb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace tandri;

namespace {

constexpr int kUsers = 128, kDevicesPerUser = 2;
const JID kPreKeyGroup = ParseJID("120363000000000042@g.us").value();
const JID kNormalGroup = ParseJID("120363000000000043@g.us").value();
const JID kOwnLID = ParseJID("123456789012345:5@lid").value();
const JID kDirect = ParseJID("555000999@lid").value();

JID userJID(int i) { return JID{std::to_string(700000000 + i), 0, 0, 0, "lid"}; }

// One connected client, each group's 256 peer devices and a one-device direct contact.
struct Env {
  std::unique_ptr<testing::FakeWA> server;
  std::unique_ptr<testing::FakeDirectory> directory;
  std::vector<std::unique_ptr<testing::FakePeer>> preKeyPeers, normalPeers;
  std::unique_ptr<testing::FakePeer> direct;
  std::shared_ptr<Client> cli;
  bool ok = false;

  Env() {
    testing::FakeWAOptions opts;
    opts.defaultScript.login = testing::Login::success(kOwnLID.toString());
    auto s = testing::FakeWA::start(opts);
    if (!s) return;
    server = std::move(*s);
    directory = std::make_unique<testing::FakeDirectory>(*server);
    ChatEndpoint::useForTesting({server->url(), "https://web.whatsapp.com", server->rootPublicKey(),
                                 HTTPClient{false, server->caPEM()}});
    auto db = sqldb::DB::open("file:send-bench?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
      if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
      return {};
    });
    if (!db) return;
    auto container = *store::Container::NewWithDB(*db, "sqlite3", nullptr);
    (void)container->Upgrade(Context::background());
    auto device = container->NewDevice();
    testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
    (void)container->PutDevice(Context::background(), *device);
    std::map<std::string, std::vector<JID>> members{{kPreKeyGroup.toString(), addMembers(0, preKeyPeers)},
                                                    {kNormalGroup.toString(), addMembers(kUsers, normalPeers)}};
    direct = std::make_unique<testing::FakePeer>(kDirect);
    direct->publishBundle(*server);
    directory->setDevices(kDirect, {{0, false}});
    directory->setDevices(kOwnLID.ToNonAD(), {{5, false}});
    ClientSettings cs;
    cs.keepAliveIntervalMin = std::chrono::hours(1);
    cs.keepAliveIntervalMax = std::chrono::hours(2);
    cli = Client::NewClient(device, nullptr, cs);
    cli->sendState.getCachedGroupData = [members](const Context&, const JID& group) -> pv::Result<groupSendData> {
      groupSendData g;
      g.members = members.at(group.toString());
      g.addressingMode = AddressingModeLID;
      return g;
    };
    ok = cli->Connect().has_value() && cli->WaitForConnection(std::chrono::seconds(10));
  }

  // kUsers users from number `first` on, with their devices in the directory and as peers.
  std::vector<JID> addMembers(int first, std::vector<std::unique_ptr<testing::FakePeer>>& peers) {
    std::vector<JID> users;
    for (int u = first; u < first + kUsers; u++) {
      std::vector<testing::DirectoryDevice> devs;
      for (int d = 0; d < kDevicesPerUser; d++) {
        JID dev = userJID(u);
        dev.Device = static_cast<uint16_t>(d);
        peers.push_back(std::make_unique<testing::FakePeer>(dev));
        peers.back()->publishBundle(*server);
        devs.push_back({static_cast<uint16_t>(d), false});
      }
      directory->setDevices(userJID(u), devs);
      users.push_back(userJID(u));
    }
    return users;
  }

  // Every peer of the normal group opens a session towards this device with a message of its own, which the client
  // decrypts: from then on the client's parts for them are normal messages.
  bool openSessionsFromPeers() {
    size_t acksBefore = countTag("");
    int n = 0;
    for (auto& p : normalPeers) {
      if (auto st = p->startSession(*server, kOwnLID); !st) {
        fprintf(stderr, "start session: %s\n", st.error().message().c_str());
        return false;
      }
      auto part = p->encrypt(kOwnLID, testing::textMessage("hi"));
      if (!part) {
        fprintf(stderr, "encrypt: %s\n", part.error().message().c_str());
        return false;
      }
      std::string id = "BENCH" + std::to_string(n++);
      if (!server->send(testing::messageStanza(p->jid(), id, NodeList{testing::encNode(*part)}))) return false;
    }
    bool all =
        server->waitUntil([&] { return countTag("") >= acksBefore + normalPeers.size(); }, std::chrono::seconds(60));
    if (!all) fprintf(stderr, "acks: %zu of %zu\n", countTag("") - acksBefore, normalPeers.size());
    return all;
  }

  // Answers (receipt or ack) the client gave to the peers' messages.
  size_t countTag(const std::string&) {
    size_t n = 0;
    for (auto& r : server->received()) {
      if (r.node.Tag != "receipt" && r.node.Tag != "ack") continue;
      const AttrValue* v = r.node.Attrs ? r.node.Attrs->find("id") : nullptr;
      const auto* id = v ? std::get_if<std::string>(v) : nullptr;
      n += id && id->rfind("BENCH", 0) == 0;
    }
    return n;
  }
};

Env& env() {
  static Env e;
  return e;
}

WAWebProtobufsE2E::Message text(const char* t) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(t);
  return m;
}

// The types of the pairwise parts of the newest message stanza the server received.
std::map<std::string, int> lastPartTypes(Env& e) {
  std::map<std::string, int> out;
  auto all = e.server->received();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->node.Tag != "message") continue;
    for (const Node& to : it->node.GetChildByTag({"participants"}).GetChildren()) {
      const Node& enc = to.GetChildByTag({"enc"});
      const AttrValue* v = enc.Attrs ? enc.Attrs->find("type") : nullptr;
      out[v ? std::get<std::string>(*v) : ""]++;
    }
    break;
  }
  return out;
}

void groupSend(benchmark::State& state, const JID& group) {
  Env& e = env();
  if (!e.ok) return state.SkipWithError("set-up");
  for (auto _ : state) {
    auto m = text("to the group");
    if (!e.cli->SendMessage(Context::background(), group, m)) return state.SkipWithError("send");
  }
  state.SetItemsProcessed(state.iterations() * kUsers * kDevicesPerUser);
}

void BM_GroupSend256_PreKeyMessages(benchmark::State& state) {
  Env& e = env();
  if (e.ok) {
    auto first = text("first");  // makes the 256 sessions from bundles
    if (!e.cli->SendMessage(Context::background(), kPreKeyGroup, first)) return state.SkipWithError("first send");
  }
  groupSend(state, kPreKeyGroup);
  if (lastPartTypes(e)["pkmsg"] != kUsers * kDevicesPerUser) state.SkipWithError("parts are not all pre-key messages");
}

void BM_GroupSend256_NormalMessages(benchmark::State& state) {
  static bool opened = env().ok && env().openSessionsFromPeers();
  if (!opened) return state.SkipWithError("sessions from peers");
  groupSend(state, kNormalGroup);
  if (lastPartTypes(env())["msg"] != kUsers * kDevicesPerUser) state.SkipWithError("parts are not all normal messages");
}

// The bare library: one sender store in memory with 256 sessions, the same plaintext each.
struct BareSender {
  store::testing::SignalPeer sender{"me"};
  std::vector<std::unique_ptr<store::testing::SignalPeer>> receivers;
  std::string plaintext;
  explicit BareSender(bool normal) {
    WAWebProtobufsE2E::Message skdm;
    skdm.mutable_senderkeydistributionmessage()->set_groupid(kPreKeyGroup.toString());
    skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::string(103, 'k'));
    plaintext = skdm.SerializeAsString() + std::string(8, '\x08');
    for (int i = 0; i < kUsers * kDevicesPerUser; i++) {
      receivers.push_back(std::make_unique<store::testing::SignalPeer>("peer" + std::to_string(i)));
      auto& r = *receivers.back();
      if (normal) {  // the receiver opens the session; the sender answers with normal messages
        session_pre_key_bundle* b = sender.bundle();
        r.processBundle("me", 0, b);
        SIGNAL_UNREF(b);
        auto [type, data] = r.encrypt("me", 0, "hi");
        sender.decrypt(r.name(), 0, type, data);
      } else {
        session_pre_key_bundle* b = r.bundle();
        sender.processBundle(r.name(), 0, b);
        SIGNAL_UNREF(b);
      }
    }
  }
  void encryptAll(benchmark::State& state, int wantType) {
    for (auto& r : receivers) {
      auto [type, data] = sender.encrypt(r->name(), 0, plaintext);
      if (type != wantType) state.SkipWithError("unexpected message type");
      benchmark::DoNotOptimize(data);
    }
  }
};

void BM_BareEncrypt256_PreKeyMessages(benchmark::State& state) {
  static BareSender s(false);
  for (auto _ : state) s.encryptAll(state, CIPHERTEXT_PREKEY_TYPE);
  state.SetItemsProcessed(state.iterations() * kUsers * kDevicesPerUser);
}

void BM_BareEncrypt256_NormalMessages(benchmark::State& state) {
  static BareSender s(true);
  for (auto _ : state) s.encryptAll(state, CIPHERTEXT_SIGNAL_TYPE);
  state.SetItemsProcessed(state.iterations() * kUsers * kDevicesPerUser);
}

void BM_DirectSendRoundTrip(benchmark::State& state) {
  Env& e = env();
  if (!e.ok) return state.SkipWithError("set-up");
  for (auto _ : state) {
    auto m = text("direct");
    if (!e.cli->SendMessage(Context::background(), kDirect, m)) return state.SkipWithError("send");
  }
}

void BM_InfoQueryRoundTrip(benchmark::State& state) {
  Env& e = env();
  if (!e.ok) return state.SkipWithError("set-up");
  for (auto _ : state) {
    infoQuery q;
    q.Namespace = "passive";
    q.Type = "set";
    q.To = ServerJID;
    q.Content = NodeList{Node{"active", std::nullopt, {}}};
    if (!e.cli->sendIQ(Context::background(), std::move(q))) return state.SkipWithError("query");
  }
}

}  // namespace

BENCHMARK(BM_GroupSend256_PreKeyMessages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareEncrypt256_PreKeyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupSend256_NormalMessages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareEncrypt256_NormalMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSendRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InfoQueryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
