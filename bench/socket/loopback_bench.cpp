// Frames per second through the whole outgoing path (seal, frame, one TLS WebSocket message per
// frame, waiting for each write) to the loopback server, next to a bare Beast TLS WebSocket
// client writing messages of the same size to the same server.
#include "tandri/socket/frame_socket.hpp"
#include "tandri/socket/noise_socket.hpp"
#include "testing/wsserver/test_ca.hpp"
#include "testing/wsserver/ws_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <memory>

using namespace tandri;

namespace {

// Times one send per iteration against a TLS WebSocket server that runs in the same process and
// throws away what it receives. Each benchmark gets its server from drainingServer, trusts just
// the certificate authority from ca(), connects, loops over sends, then closes the client before
// stopping the server. Setup and teardown stay outside the timed loop. The authority is made once,
// on first use, and lives until the process ends, because the servers are handed a pointer to it.
const tandri::testing::TestCA& ca() {
  static const tandri::testing::TestCA c = *tandri::testing::TestCA::make();
  return c;
}

std::unique_ptr<tandri::testing::WsServer> drainingServer() {
  tandri::testing::WsServerOptions opts;
  opts.ca = &ca();
  auto s = tandri::testing::WsServer::start(opts, [](tandri::testing::ServerConn& c) {
    // Messages are read and dropped without a reply, so no answer from the server enters the
    // timing; the handler returns once a read yields nothing.
    while (c.readMessage()) {
    }
  });
  return std::move(*s);
}

void BM_NoiseSocketFrames(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto server = drainingServer();
  HTTPClient client;
  client.systemRoots = false;
  client.extraRootsPEM = ca().caCertPEM;
  auto fs = NewFrameSocket(nullptr, client);
  fs->URL = server->url();
  fs->Header.clear();  // the draining server reads whole messages, not frames
  if (!fs->Connect(Context::background())) {
    state.SkipWithError("connect failed");
    return;
  }
  // One fixed 32-byte key, the AES-256 length, serves both directions. The server drops messages
  // unopened, so the key's value has no effect on the run.
  const pv::Bytes key(32, 7);
  auto ns = *newNoiseSocket(fs, *gcmutil::prepare(key), *gcmutil::prepare(key), nullptr, nullptr);
  pv::Bytes payload(n, 0x33);
  auto ctx = Context::background();
  for (auto _ : state) {
    if (!ns->SendFrame(ctx, payload)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Counts the payload alone, without what sealing and framing add, so the rate compares directly
  // with the bare client's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  ns->Stop(true, false);
  server->stop();
}

// Several senders on one Noise socket: their frames queue behind each other in counter order
// and the connection's writer drains them back to back.
struct Shared {
  // Declared first and therefore destroyed last: deleting the struct releases ns, then fs, then
  // the server.
  std::unique_ptr<tandri::testing::WsServer> server;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
};
Shared* shared = nullptr;

void BM_NoiseSocketFramesConcurrent(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Thread 0 builds the connection for all the threads. The library holds each thread at the start
  // of the timed loop until the others arrive, so none reads the pointer before it is set.
  if (state.thread_index() == 0) {
    shared = new Shared;
    shared->server = drainingServer();
    HTTPClient client;
    client.systemRoots = false;
    client.extraRootsPEM = ca().caCertPEM;
    shared->fs = NewFrameSocket(nullptr, client);
    shared->fs->URL = shared->server->url();
    shared->fs->Header.clear();
    if (!shared->fs->Connect(Context::background())) state.SkipWithError("connect failed");
    const pv::Bytes key(32, 7);
    shared->ns = *newNoiseSocket(shared->fs, *gcmutil::prepare(key), *gcmutil::prepare(key), nullptr, nullptr);
  }
  pv::Bytes payload(n, 0x33);
  auto ctx = Context::background();
  for (auto _ : state) {
    if (!shared->ns->SendFrame(ctx, payload)) state.SkipWithError("send failed");
  }
  // Each thread reports its own iterations and the library adds them up, which gives the total for
  // the one socket.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  // Threads leave the timed loop only when all have finished it, so nobody is still sending when
  // thread 0 tears the connection down.
  if (state.thread_index() == 0) {
    shared->ns->Stop(true, false);
    shared->server->stop();
    delete shared;
    shared = nullptr;
  }
}

void BM_FrameSocketFrames(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto server = drainingServer();
  HTTPClient client;
  client.systemRoots = false;
  client.extraRootsPEM = ca().caCertPEM;
  auto fs = NewFrameSocket(nullptr, client);
  fs->URL = server->url();
  fs->Header.clear();
  if (!fs->Connect(Context::background())) {
    state.SkipWithError("connect failed");
    return;
  }
  pv::Bytes payload(n, 0x33);
  for (auto _ : state) {
    if (!fs->SendFrame(payload)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // 1000 is the WebSocket status for a normal closure, the same one the bare client sends.
  fs->Close(1000);
  server->stop();
}

// The reference: a synchronous Beast client on the calling thread, no sealing, no queue.
void BM_BareBeastFrames(benchmark::State& state) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  const size_t n = static_cast<size_t>(state.range(0));
  auto server = drainingServer();
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.add_certificate_authority(net::buffer(ca().caCertPEM));
  tls.set_verify_mode(net::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
  net::ip::tcp::resolver resolver(ioc);
  // The layers come up from the bottom: TCP connection, TLS handshake, then WebSocket upgrade,
  // each running over the one before.
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(server->port())));
  // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
  // acknowledged.
  beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/ws/chat");
  ws.binary(true);
  // The 19 extra bytes bring the message to the size the sealed and framed path sends: a payload
  // of 1024 gives 1043. The byte rate below still counts n.
  pv::Bytes msg(n + 3 + 16, 0x33);
  for (auto _ : state) ws.write(net::buffer(msg));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  // With an error code argument, close reports a failure there instead of throwing, so the server
  // is still stopped.
  beast::error_code ec;
  ws.close(beast::websocket::close_code::normal, ec);
  server->stop();
}

}  // namespace

// Wall-clock time, because part of the work runs on other threads and the calling thread's CPU
// time would miss it.
BENCHMARK(BM_BareBeastFrames)->Arg(1024)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_FrameSocketFrames)->Arg(1024)->UseRealTime();
BENCHMARK(BM_NoiseSocketFrames)->Arg(1024)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_NoiseSocketFramesConcurrent)->Arg(1024)->Arg(64 << 10)->Threads(4)->UseRealTime();
