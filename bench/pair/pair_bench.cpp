// Pairing on the loopback road, next to its physical references in the same run:
//   - BM_ScanToPairSuccess: the phone's "pair-success" push to the client's PairSuccess (the
//     server's push, the client's checks, signatures, store writes, and its confirmation);
//     BM_ScanToConnected: the same to Connected (plus the server's 515, the reconnect with a
//     new handshake, the login and the first login's pre-key upload and passive query).
//   - The client's own work inside that, timed alone: BM_PairChecksAndSignatures (container HMAC,
//     account signature check, device signature, the decodes and the encode of the confirmation)
//     and BM_PairStoreWrites (saving the new device, its LID pair and the main device's identity).
//   - BM_FirstLoginToConnected: a linked device's first connection to Connected (handshake, login,
//     the pre-key upload of a first login, passive), the part of BM_ScanToConnected after 515.
//   - BM_InfoQueryRoundTrip: one info query answered by the loopback server, the unit of waiting
//     on the server.
// Manual time: only the measured span of each iteration counts; set-up runs outside it.
#include "tandri/client.hpp"

#include "tandri/proto/waAdv/WAAdv.pb.h"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakephone/fake_phone.hpp"
#include "testing/fakewa/fake_wa.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

using namespace tandri;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

std::shared_ptr<store::Container> freshContainer() {
  static int n = 0;
  auto db = sqldb::DB::open("file:pair-bench-" + std::to_string(++n) + "?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
    if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
    return {};
  });
  if (!db) return nullptr;
  auto c = store::Container::NewWithDB(*db, "sqlite3", nullptr);
  if (!c || !(*c)->Upgrade(Context::background())) return nullptr;
  return *c;
}

struct Moments {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Steady::time_point> paired, connected;
  bool wait(std::optional<Steady::time_point>& which) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return which.has_value(); });
  }
};

ClientSettings quiet() {
  ClientSettings s;
  s.keepAliveIntervalMin = 1h;  // no keep-alives in the measurement
  s.keepAliveIntervalMax = 2h;
  return s;
}

void scanRoad(benchmark::State& state, bool toConnected) {
  auto server = testing::FakeWA::start({});
  if (!server) return state.SkipWithError("server");
  testing::FakePhone phone(**server);
  ChatEndpoint::useForTesting({(*server)->url(), "https://web.whatsapp.com", (*server)->rootPublicKey(),
                               HTTPClient{false, (*server)->caPEM()}});
  for (auto _ : state) {
    auto container = freshContainer();
    if (!container) return state.SkipWithError("database");
    auto cli = Client::NewClient(container->NewDevice(), nullptr, quiet());
    auto moments = std::make_shared<Moments>();
    cli->AddEventHandler([moments](const events::EventPtr& e) {
      std::lock_guard l(moments->m);
      if (e->kind() == events::Kind::PairSuccess) moments->paired = Steady::now();
      if (e->kind() == events::Kind::Connected) moments->connected = Steady::now();
      moments->cv.notify_all();
    });
    auto qr = cli->GetQRChannel(Context::background());
    if (!qr || !cli->Connect()) return state.SkipWithError("connect");
    auto code = qr->recv(Context::background());
    if (!code) return state.SkipWithError("code");
    auto begun = Steady::now();
    if (!phone.scan(code->Code)) return state.SkipWithError("scan");
    auto& end = toConnected ? moments->connected : moments->paired;
    if (!moments->wait(end)) return state.SkipWithError("no event");
    state.SetIterationTime(std::chrono::duration<double>(*end - begun).count());
    // The reconnect after 515 runs on: let it finish, or its login connection would be the
    // server's newest when the next iteration's phone pushes its pair-success.
    if (!moments->wait(moments->connected)) return state.SkipWithError("no login");
    cli->Disconnect();
  }
}

void BM_ScanToPairSuccess(benchmark::State& state) { scanRoad(state, false); }
void BM_ScanToConnected(benchmark::State& state) { scanRoad(state, true); }

// A pair-success container as the phone makes it, for the device's keys.
struct Signed {
  KeyPair account = NewKeyPair();
  std::string container;
  explicit Signed(const store::Device& d) {
    WAAdv::ADVDeviceIdentity details;
    details.set_rawid(42);
    details.set_timestamp(1766000000);
    details.set_keyindex(3);
    std::string detailBytes = details.SerializeAsString();
    pv::Bytes msg = accountSignatureMessage(pv::view(detailBytes), d.IdentityKey.Pub, false);
    Signature64 sig = signMessage(account.Priv, msg);
    WAAdv::ADVSignedDeviceIdentity id;
    id.set_details(detailBytes);
    id.set_accountsignaturekey(std::string(account.Pub.begin(), account.Pub.end()));
    id.set_accountsignature(std::string(sig.begin(), sig.end()));
    WAAdv::ADVSignedDeviceIdentityHMAC c;
    c.set_details(id.SerializeAsString());
    auto mac = identityHMAC(d.AdvSecretKey.view(), pv::view(c.details()), false);
    c.set_hmac(std::string(mac.begin(), mac.end()));
    container = c.SerializeAsString();
  }
};

// Steps 1 to 9 of the pairing task: what the client computes.
void BM_PairChecksAndSignatures(benchmark::State& state) {
  auto container = freshContainer();
  auto device = container->NewDevice();
  Signed s(*device);
  for (auto _ : state) {
    auto t0 = Steady::now();
    WAAdv::ADVSignedDeviceIdentityHMAC c;
    c.ParseFromString(s.container);
    bool ok = checkIdentityHMAC(device->AdvSecretKey.view(), pv::view(c.details()), pv::view(c.hmac()), false);
    WAAdv::ADVSignedDeviceIdentity id;
    id.ParseFromString(c.details());
    WAAdv::ADVDeviceIdentity details;
    details.ParseFromString(id.details());
    ok = ok && verifyAccountSignature(id, device->IdentityKey, false);
    Signature64 ds = generateDeviceSignature(id, device->IdentityKey);
    id.set_devicesignature(std::string(ds.begin(), ds.end()));
    id.clear_accountsignaturekey();
    std::string selfSigned = id.SerializeAsString();
    benchmark::DoNotOptimize(selfSigned);
    if (!ok) state.SkipWithError("checks");
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
  }
}

// Steps 10 to 12: the device row, the LID pair and the main device's identity.
void BM_PairStoreWrites(benchmark::State& state) {
  auto container = freshContainer();
  uint16_t n = 0;
  for (auto _ : state) {
    auto device = container->NewDevice();
    JID pn = NewADJID("15551234567", 0, static_cast<uint8_t>(++n % 250 + 1));
    JID lid = NewJID("98765432101234", "lid");
    lid.Device = pn.Device;
    WAAdv::ADVSignedDeviceIdentity a;
    a.set_details(std::string(40, 'd'));
    a.set_accountsignaturekey(std::string(32, 'k'));
    a.set_accountsignature(std::string(64, 's'));
    a.set_devicesignature(std::string(64, 'g'));
    device->Account = a;
    auto t0 = Steady::now();
    device->ID = pn;
    device->LID = lid;
    bool ok = static_cast<bool>(device->Save(Context::background()));
    ok = ok && device->LIDs->PutLIDMapping(Context::background(), lid, pn);
    JID main = lid;
    main.Device = 0;
    ok = ok && device->Identities->PutIdentity(Context::background(), main.signalAddress().toString(), Key32{});
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
    if (!ok) state.SkipWithError("store");
    (void)device->Delete(Context::background());
  }
}

void BM_FirstLoginToConnected(benchmark::State& state) {
  auto server = testing::FakeWA::start({});
  if (!server) return state.SkipWithError("server");
  ChatEndpoint::useForTesting({(*server)->url(), "https://web.whatsapp.com", (*server)->rootPublicKey(),
                               HTTPClient{false, (*server)->caPEM()}});
  for (auto _ : state) {
    auto container = freshContainer();
    if (!container) return state.SkipWithError("database");
    auto device = container->NewDevice();
    testing::markLinked(*device, ParseJID("15551234567:11@s.whatsapp.net").value());
    if (!container->PutDevice(Context::background(), *device)) return state.SkipWithError("store");
    auto cli = Client::NewClient(device, nullptr, quiet());
    auto moments = std::make_shared<Moments>();
    cli->AddEventHandler([moments](const events::EventPtr& e) {
      std::lock_guard l(moments->m);
      if (e->kind() == events::Kind::Connected) moments->connected = Steady::now();
      moments->cv.notify_all();
    });
    auto begun = Steady::now();
    if (!cli->Connect()) return state.SkipWithError("connect");
    if (!moments->wait(moments->connected)) return state.SkipWithError("no login");
    state.SetIterationTime(std::chrono::duration<double>(*moments->connected - begun).count());
    cli->Disconnect();
  }
}

void BM_InfoQueryRoundTrip(benchmark::State& state) {
  auto server = testing::FakeWA::start({});
  if (!server) return state.SkipWithError("server");
  ChatEndpoint::useForTesting({(*server)->url(), "https://web.whatsapp.com", (*server)->rootPublicKey(),
                               HTTPClient{false, (*server)->caPEM()}});
  auto cli = Client::NewClient(freshContainer()->NewDevice(), nullptr, quiet());
  if (!cli->Connect()) return state.SkipWithError("connect");
  for (auto _ : state) {
    auto t0 = Steady::now();
    infoQuery q;
    q.Namespace = "passive";
    q.Type = "set";
    q.To = ServerJID;
    q.Content = NodeList{Node{"active", std::nullopt, {}}};
    if (!cli->sendIQ(Context::background(), std::move(q))) state.SkipWithError("query");
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
  }
  cli->Disconnect();
}

}  // namespace

BENCHMARK(BM_ScanToPairSuccess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ScanToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstLoginToConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PairChecksAndSignatures)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairStoreWrites)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InfoQueryRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
