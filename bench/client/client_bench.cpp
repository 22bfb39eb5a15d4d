// The protocol client next to its physical references, in the same run:
//   - an info query's round trip through Client to the loopback chat server (encode, seal, the
//     ordered writer, TLS WebSocket, the server's decode and answer, the frame intake, the waiter)
//     next to a bare NoiseSocket frame echo of the same size over the same kind of connection;
//   - the client's side of the Noise handshake (records, certificate chain check, key mixing)
//     next to the cryptography it performs, timed alone: 3 X25519, 2 XEdDSA verifications,
//     3 HKDF key mixes, 2 AES-GCM opens and 2 seals, 6 SHA-256 hash mixes.
#include "tandri/client.hpp"
#include "tandri/handshake.hpp"
#include "tandri/binary/codec.hpp"
#include "tandri/proto/runtime.hpp"
#include "tandri/proto/waWa6/WAWebProtobufsWa6.pb.h"
#include "tandri/socket/noise_handshake.hpp"
#include "tandri/store/sqlstore/container.hpp"
#include "tandri/store/sqldb/sqldb.hpp"
#include "tandri/util/hkdfutil.hpp"
#include "testing/devices/linked_device.hpp"
#include "testing/fakewa/fake_wa.hpp"
#include "testing/wsserver/test_ca.hpp"
#include "testing/wsserver/ws_server.hpp"

#include <benchmark/benchmark.h>

using namespace tandri;

namespace {

std::string str(pv::ByteView b) { return std::string(b.begin(), b.end()); }

Node passiveQuery(const std::string& id) {
  return Node{"iq", AttrMap{{"id", id}, {"to", ServerJID}, {"type", "set"}, {"xmlns", "passive"}},
              NodeList{Node{"active", std::nullopt, {}}}};
}

void BM_ClientInfoQuery(benchmark::State& state) {
  auto server = tandri::testing::FakeWA::start({});
  if (!server) return state.SkipWithError("server");
  ChatEndpoint::useForTesting({(*server)->url(), "https://web.whatsapp.com", (*server)->rootPublicKey(),
                               HTTPClient{false, (*server)->caPEM()}});
  auto db = sqldb::DB::open("file:client-bench?mode=memory&cache=shared", [](sqldb::Conn& c) -> pv::Status {
    if (auto r = c.exec("PRAGMA foreign_keys=ON;"); !r) return pv::fail(r.error());
    return {};
  });
  if (!db) return state.SkipWithError("database");
  auto container = *store::Container::NewWithDB(*db, "sqlite3", nullptr);
  (void)container->Upgrade(Context::background());
  auto device = container->NewDevice();
  tandri::testing::markLinked(*device, ParseJID("1234567890:5@s.whatsapp.net").value());
  (void)container->PutDevice(Context::background(), *device);
  ClientSettings s;
  s.keepAliveIntervalMin = std::chrono::hours(1);  // no keep-alives in the measurement
  s.keepAliveIntervalMax = std::chrono::hours(2);
  auto cli = Client::NewClient(device, nullptr, s);
  if (!cli->Connect() || !cli->WaitForConnection(std::chrono::seconds(10))) return state.SkipWithError("login");
  for (auto _ : state) {
    infoQuery q;
    q.Namespace = "passive";
    q.Type = "set";
    q.To = ServerJID;
    q.Content = NodeList{Node{"active", std::nullopt, {}}};
    if (!cli->sendIQ(Context::background(), std::move(q))) state.SkipWithError("query");
  }
  state.SetItemsProcessed(state.iterations());
  cli->Disconnect();
}

// The reference: the same connection stack without the client, the server echoing each frame.
void BM_NoiseFrameEcho(benchmark::State& state) {
  static const tandri::testing::TestCA ca = *tandri::testing::TestCA::make();
  tandri::testing::WsServerOptions opts;
  opts.ca = &ca;
  auto server = tandri::testing::WsServer::start(opts, [](tandri::testing::ServerConn& c) {
    while (auto m = c.readMessage()) {
      if (!c.writeMessage(*m)) return;
    }
  });
  if (!server) return state.SkipWithError("server");
  auto fs = NewFrameSocket(nullptr, HTTPClient{false, ca.caCertPEM});
  fs->URL = (*server)->url();
  fs->Header.clear();  // the echo works on whole messages
  if (!fs->Connect(Context::background())) return state.SkipWithError("connect");
  // One key both ways: an echoed frame carries the counter the reader expects next.
  const pv::Bytes key(32, 7);
  Chan<int> got(1);
  auto ns = *newNoiseSocket(fs, *gcmutil::prepare(key), *gcmutil::prepare(key),
                            [got](const Context&, Frame) { (void)got.trySend(*std::make_unique<int>(1)); }, nullptr);
  pv::Bytes payload = *marshal(passiveQuery("12.34-56"));
  for (auto _ : state) {
    if (!ns->SendFrame(Context::background(), payload)) state.SkipWithError("send");
    if (!got.recv(Context::background())) state.SkipWithError("echo");
  }
  state.SetItemsProcessed(state.iterations());
  ns->Stop(true, false);
  (*server)->stop();
}

// A server hello answering a fixed client ephemeral key, made once.
struct HandshakeFixture {
  KeyPair clientEphemeral = NewKeyPair(), noiseKey = NewKeyPair(), serverEphemeral = NewKeyPair(),
          serverStatic = NewKeyPair();
  tandri::testing::CertAuthority authority;
  pv::Bytes serverHello;
  store::ClientPayload payload;
  HandshakeFixture() {
    ClientHandshake hs(clientEphemeral, noiseKey, authority.rootPublicKey());
    (void)hs.hello(WAConnHeader);
    NoiseHandshake nh;
    nh.Start(NoiseStartPattern, WAConnHeader);
    nh.Authenticate(clientEphemeral.Pub);
    nh.Authenticate(serverEphemeral.Pub);
    (void)nh.MixSharedSecretIntoKey(serverEphemeral.Priv, clientEphemeral.Pub);
    pv::Bytes encStatic = nh.Encrypt(serverStatic.Pub);
    (void)nh.MixSharedSecretIntoKey(serverStatic.Priv, clientEphemeral.Pub);
    pv::Bytes chain = authority.mint(tandri::testing::CertVariant::Good, serverStatic.Pub, Clock::real().now());
    pv::Bytes encCert = nh.Encrypt(chain);
    WAWebProtobufsWa6::HandshakeMessage m;
    m.mutable_serverhello()->set_ephemeral(str(serverEphemeral.Pub));
    m.mutable_serverhello()->set_static_(str(encStatic));
    m.mutable_serverhello()->set_payload(str(encCert));
    serverHello = *proto::encode(m);
    payload = store::loginPayload(1234567890, 5);
  }
};

void BM_ClientHandshake(benchmark::State& state) {
  HandshakeFixture f;
  for (auto _ : state) {
    ClientHandshake hs(f.clientEphemeral, f.noiseKey, f.authority.rootPublicKey());
    auto hello = hs.hello(WAConnHeader);
    auto finish = hs.respond(f.serverHello, Clock::real().now(), [&] { return pv::Result<store::ClientPayload>(f.payload); });
    if (!hello || !finish) state.SkipWithError("handshake");
    auto keys = hs.state().Split();
    benchmark::DoNotOptimize(keys);
  }
}

void BM_HandshakeCryptoAlone(benchmark::State& state) {
  HandshakeFixture f;
  Signature64 sig = signMessage(f.serverStatic.Priv, pv::view("details of about sixty bytes, as a certificate has them"));
  const pv::Bytes key(32, 9), iv(12, 0), ad(32, 1), small(48, 2), cert(400, 3), payload(300, 4);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(sharedSecret(f.clientEphemeral.Priv, f.serverStatic.Pub));
    for (int i = 0; i < 2; ++i) {
      benchmark::DoNotOptimize(verifySignature(f.serverStatic.Pub, pv::view("details of about sixty bytes, as a certificate has them"), sig));
    }
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(hkdfutil::sha256(key, ad, {}, 64));
    auto c = gcmutil::prepare(key);
    pv::Bytes out;
    (void)c->seal(iv, small, ad, out);
    pv::Bytes sealedCert;
    (void)c->seal(iv, cert, ad, sealedCert);
    pv::Bytes plain;
    (void)c->open(iv, out, ad, plain);
    (void)c->open(iv, sealedCert, ad, plain);
    (void)c->seal(iv, payload, ad, out);
    (void)c->seal(iv, small, ad, out);
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(tandri::sha256(out));
  }
}

}  // namespace

BENCHMARK(BM_ClientInfoQuery)->UseRealTime();
BENCHMARK(BM_NoiseFrameEcho)->UseRealTime();
BENCHMARK(BM_ClientHandshake);
BENCHMARK(BM_HandshakeCryptoAlone);
