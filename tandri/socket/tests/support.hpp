// Shared by the socket tests: a recording logger, one test CA per test program, and the client
// side of the test handshake (the layouts of testing/wsserver/noise_responder.hpp).
#pragma once

#include "tandri/socket/frame_socket.hpp"
#include "tandri/socket/noise_handshake.hpp"
#include "tandri/socket/noise_socket.hpp"
#include "testing/wsserver/noise_responder.hpp"
#include "tandri/util/keys.hpp"
#include "tandri/util/select.hpp"
#include "testing/wsserver/ws_server.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace socktest {

class RecordingLogger final : public tandri::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  void write(Level l, std::string_view text) override {
    std::lock_guard g(m_);
    lines_.push_back({l, std::string(text)});
  }
  tandri::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
  int count(Level l, const std::string& text) const {
    std::lock_guard g(m_);
    int n = 0;
    for (const auto& [lv, t] : lines_) n += (lv == l && t == text);
    return n;
  }
  bool any(Level l, const std::string& prefix) const {
    std::lock_guard g(m_);
    for (const auto& [lv, t] : lines_) {
      if (lv == l && t.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<Level, std::string>> lines_;
};

// True when `s` fires within `d` (false on time-out, so a test fails instead of hanging).
inline bool waitSignal(const tandri::Signal& s, tandri::Duration d = std::chrono::seconds(10)) {
  auto [ctx, cancel] = tandri::Context::background().withTimeout(d);
  tandri::Select sel;
  int fired = sel.signal(s);
  sel.done(ctx);
  bool ok = sel.wait() == fired;
  cancel();
  return ok;
}

inline const tandri::testing::TestCA& testCA() {
  static const tandri::testing::TestCA ca = [] {
    auto c = tandri::testing::TestCA::make();
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }();
  return ca;
}

inline tandri::HTTPClient trustingClient() {
  tandri::HTTPClient c;
  c.systemRoots = false;
  c.extraRootsPEM = testCA().caCertPEM;
  return c;
}

inline std::unique_ptr<tandri::testing::WsServer> startServer(tandri::testing::WsServer::Handler h,
                                                              tandri::testing::WsServerOptions opts = {}) {
  if (opts.tls && !opts.ca) opts.ca = &testCA();
  auto s = tandri::testing::WsServer::start(std::move(opts), std::move(h));
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

inline std::shared_ptr<tandri::FrameSocket> newSocket(const tandri::testing::WsServer& server,
                                                      tandri::LoggerPtr log = nullptr) {
  auto fs = tandri::NewFrameSocket(std::move(log), trustingClient());
  fs->URL = server.url();
  return fs;
}

// The client's side of the handshake, in the order the connection driver runs it.
inline pv::Result<std::shared_ptr<tandri::NoiseSocket>> clientHandshake(
    const std::shared_ptr<tandri::FrameSocket>& fs, pv::ByteView clientStatic, tandri::FrameHandler onFrame,
    tandri::DisconnectHandler onDisconnect, pv::Bytes* serverPayload = nullptr) {
  using namespace tandri;
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, fs->Header);
  KeyPair eph = NewKeyPair();
  pv::ByteView e = eph.Priv;
  const Key32& ePub = eph.Pub;
  hs.Authenticate(ePub);
  if (auto st = fs->SendFrame(ePub); !st) return pv::fail(st.error());
  auto [ctx, cancel] = fs->Context().withTimeout(std::chrono::seconds(10));
  auto reply = fs->Frames().recv(ctx);
  cancel();
  if (!reply) return pv::fail(reply.error());
  pv::ByteView r = reply->view();
  if (r.size() < 32 + 48 + 16) return pv::fail("server hello too short");
  hs.Authenticate(r.first(32));
  if (auto st = hs.MixSharedSecretIntoKey(e, r.first(32)); !st) return pv::fail(st.error());
  auto serverStatic = hs.Decrypt(r.subspan(32, 48));
  if (!serverStatic) return pv::fail(serverStatic.error());
  if (auto st = hs.MixSharedSecretIntoKey(e, *serverStatic); !st) return pv::fail(st.error());
  auto payload = hs.Decrypt(r.subspan(80));
  if (!payload) return pv::fail(payload.error());
  if (serverPayload) *serverPayload = *payload;
  Key32 priv{};
  std::memcpy(priv.data(), clientStatic.data(), priv.size());
  auto sPub = NewKeyPairFromPrivateKey(priv).Pub;
  tandri::testing::ClientFinish finish;
  finish.encryptedStatic = hs.Encrypt(sPub);
  if (auto st = hs.MixSharedSecretIntoKey(clientStatic, r.first(32)); !st) return pv::fail(st.error());
  finish.encryptedPayload = hs.Encrypt(pv::toBytes("client payload"));
  if (auto st = fs->SendFrame(finish.encode()); !st) return pv::fail(st.error());
  return hs.Finish(fs, std::move(onFrame), std::move(onDisconnect));
}

// The server's side: answers the hello and takes the finish; returns its transport.
inline pv::Result<tandri::testing::ResponderTransport> serverHandshake(tandri::testing::ServerConn& c,
                                                                       pv::ByteView serverStatic) {
  tandri::testing::NoiseResponder resp(serverStatic);
  auto hello = c.readFrame();
  if (!hello) return pv::fail(hello.error());
  auto answer = resp.respond(*hello, pv::toBytes("certificate chain"));
  if (!answer) return pv::fail(answer.error());
  if (auto st = c.writeFrame(answer->encode()); !st) return pv::fail(st.error());
  auto fin = c.readFrame();
  if (!fin) return pv::fail(fin.error());
  auto msg = tandri::testing::ClientFinish::decode(*fin);
  if (!msg) return pv::fail(msg.error());
  auto done = resp.finish(*msg);
  if (!done) return pv::fail(done.error());
  if (done->payload != pv::toBytes("client payload")) return pv::fail("client payload mismatch");
  return resp.transport();
}

}  // namespace socktest
