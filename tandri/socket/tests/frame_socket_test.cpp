// The frame socket against the loopback server: opening handshake, frames both ways, reassembly
// of frames the server spreads over messages, refusals, closing and cancellation.
#include "support.hpp"

#include "tandri/socket/frame_codec.hpp"

#include "tandri/types/protocol_constants.hpp"
#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <thread>

using namespace tandri;
using namespace std::chrono_literals;
using socktest::RecordingLogger;
using socktest::waitSignal;
using tandri::testing::ServerConn;
using Level = Logger::Level;

namespace {

pv::Result<Frame> nextFrame(const std::shared_ptr<FrameSocket>& fs) {
  auto [ctx, cancel] = fs->Context().withTimeout(60s);
  auto f = fs->Frames().recv(ctx);
  cancel();
  return f;
}

// Records the disconnect callback's runs. The callback runs in a task of its own that may
// outlast the test's frame, so it holds the record by shared pointer.
struct DisconnectProbe {
  struct Record {
    std::atomic<int> runs{0};
    std::atomic<bool> remote{false};
    Signal ran;
  };
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  void install(FrameSocket& fs) {
    fs.SetOnDisconnect(std::make_shared<FrameSocket::DisconnectCallback>([rec = rec](const Context&, bool r) {
      rec->remote = r;
      rec->runs.fetch_add(1);
      rec->ran.fire();
    }));
  }
  int runs() const { return rec->runs.load(); }
  bool remote() const { return rec->remote.load(); }
  const Signal& ran() const { return rec->ran; }
};

}  // namespace

TEST(FrameSocket, OpeningHandshakeHeaders) {
  auto fresh = NewFrameSocket(nullptr);
  EXPECT_EQ(fresh->URL, ChatURL);
  EXPECT_EQ(fresh->Header, pv::Bytes(WAConnHeader.begin(), WAConnHeader.end()));

  std::map<std::string, std::string> seen;
  std::string target;
  Signal got;
  auto server = socktest::startServer([&](ServerConn& c) {
    seen = c.requestHeaders();
    target = c.requestTarget();
    got.fire();
    (void)c.readMessage();
  });
  auto fs = socktest::newSocket(*server);
  fs->HTTPHeaders["X-Extra"] = {"one", "two"};
  ASSERT_TRUE(fs->Connect(Context::background()));
  ASSERT_TRUE(waitSignal(got));
  EXPECT_EQ(target, "/ws/chat");
  EXPECT_EQ(seen["origin"], ChatOrigin);
  EXPECT_EQ(seen["cache-control"], "no-cache");
  EXPECT_EQ(seen["pragma"], "no-cache");
  EXPECT_EQ(seen["sec-websocket-extensions"], "permessage-deflate");
  EXPECT_EQ(seen["x-extra"], "one, two");
  EXPECT_EQ(seen.count("user-agent"), 0u);  // only when the caller sets one
  EXPECT_TRUE(pv::is(fs->Connect(Context::background()).error(), ErrSocketAlreadyOpen));
  fs->Close(1000);
}

TEST(FrameSocket, FramesBothWaysUpToTheLargestLegalSize) {
  const std::vector<size_t> sizes = {0, 1, size_t{1} << 16, FrameMaxSize - 1};
  pv::Bytes header;
  auto server = socktest::startServer([&](ServerConn& c) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto f = c.readFrame();
      if (!f) return;
      if (!c.writeFrame(*f)) return;
    }
    header = c.connHeader();
    (void)c.readMessage();
  });
  auto fs = socktest::newSocket(*server);
  ASSERT_TRUE(fs->Connect(Context::background()));
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    pv::Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + n);
    ASSERT_TRUE(fs->SendFrame(payload));
    // The largest frame arrives in one message of 3 + 2^24 - 1 bytes: the read limit admits it.
    auto back = nextFrame(fs);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->copy(), payload);
  }
  EXPECT_TRUE(fs->Header.empty());
  fs->Close(1000);
  server->stop();
  EXPECT_EQ(header, pv::Bytes(WAConnHeader.begin(), WAConnHeader.end()));
}

TEST(FrameSocket, ReassemblesFramesSpreadOverMessages) {
  auto log = std::make_shared<RecordingLogger>();
  tandri::testing::WsServerOptions compressing;
  compressing.compress = true;  // the client inflates them
  auto server = socktest::startServer([&](ServerConn& c) {
    pv::Bytes stream;
    for (const pv::Bytes& p : {pv::Bytes{1}, pv::Bytes{2, 2}, pv::Bytes(70000, 3), pv::Bytes{4, 4, 4, 4}}) {
      auto m = *encodeFrame({}, p);
      stream.insert(stream.end(), m.begin(), m.end());
    }
    // [frame 1 + frame 2] [half of frame 3] [rest of 3 + one prefix byte of 4] [rest]
    const size_t cuts[] = {0, 9, 9 + 35000, stream.size() - 6, stream.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      if (i == 1) (void)c.writeMessage(pv::toBytes("not binary"), true);
      (void)c.writeMessage(pv::ByteView(stream).subspan(cuts[i], cuts[i + 1] - cuts[i]));
    }
    (void)c.readMessage();
  }, compressing);
  auto fs = socktest::newSocket(*server, log);
  ASSERT_TRUE(fs->Connect(Context::background()));
  for (const pv::Bytes& want : {pv::Bytes{1}, pv::Bytes{2, 2}, pv::Bytes(70000, 3), pv::Bytes{4, 4, 4, 4}}) {
    auto f = nextFrame(fs);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->copy(), want);
  }
  EXPECT_EQ(log->count(Level::Warn, "Got unexpected websocket message type 1"), 1);
  EXPECT_EQ(log->count(Level::Warn, "Received partial header (report if this happens often)"), 1);
  fs->Close(1000);
}

// The handshake takes its frames over `Frames`, then the Noise socket installs its sink while the
// server is already sending: the frame on offer at that moment and every later one reach the sink
// once each and in order, and none is left on `Frames`.
TEST(FrameSocket, SinkTakesOverFromFramesInOrder) {
  constexpr int kFrames = 300;
  struct Case {
    int takenFirst;
    bool pumpOffering;  // the sink comes while the pump waits to hand over the next frame
  };
  for (auto [takenFirst, pumpOffering] : {Case{0, false}, Case{1, true}, Case{3, true}, Case{3, false}}) {
    SCOPED_TRACE(takenFirst);
    SCOPED_TRACE(pumpOffering);
    auto server = socktest::startServer([&](ServerConn& c) {
      pv::Bytes stream;
      for (int i = 0; i < kFrames; ++i) {
        auto m = *encodeFrame({}, pv::Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        stream.insert(stream.end(), m.begin(), m.end());
        if (i % 7 == 6 || i == kFrames - 1) {  // several frames a message, as the server batches them
          if (!c.writeMessage(stream)) return;
          stream.clear();
        }
      }
      (void)c.readMessage();
    });
    auto fs = socktest::newSocket(*server);
    ASSERT_TRUE(fs->Connect(Context::background()));
    for (int i = 0; i < takenFirst; ++i) {
      auto f = nextFrame(fs);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->copy(), (pv::Bytes{0, static_cast<uint8_t>(i)}));
    }
    while (pumpOffering && fs->Frames().waiting() == 0) std::this_thread::yield();
    struct Seen {
      std::mutex m;
      std::vector<int> order;
      Signal all;
    };
    auto seen = std::make_shared<Seen>();
    fs->SetFrameSink([seen, takenFirst = takenFirst](Frame f) {
      std::lock_guard l(seen->m);
      pv::Bytes b = f.copy();
      seen->order.push_back(b.size() == 2 ? b[0] << 8 | b[1] : -1);
      if (seen->order.size() == static_cast<size_t>(kFrames - takenFirst)) seen->all.fire();
    });
    ASSERT_TRUE(waitSignal(seen->all));
    {
      std::lock_guard l(seen->m);
      std::vector<int> want(kFrames - takenFirst);
      std::iota(want.begin(), want.end(), takenFirst);
      EXPECT_EQ(seen->order, want);
    }
    EXPECT_FALSE(fs->Frames().tryRecv());
    fs->Close(1000);
    server->stop();
  }
}

TEST(FrameSocket, RefusedUpgradeCarriesTheStatus) {
  tandri::testing::WsServerOptions opts;
  opts.refuseStatus = 503;
  auto server = socktest::startServer([](ServerConn&) {}, opts);
  auto fs = socktest::newSocket(*server);
  auto st = fs->Connect(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrDialFailed));
  EXPECT_TRUE(st.error().message().starts_with("failed to dial whatsapp web websocket: ")) << st.error().message();
  auto* status = pv::as<ErrWithStatusCode>(st.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 503);
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->Context().done());
}

TEST(FrameSocket, UntrustedCertificateIsRefused) {
  auto other = tandri::testing::TestCA::make("Some Other CA");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    HTTPClient client;
  };
  HTTPClient otherCA;
  otherCA.systemRoots = false;
  otherCA.extraRootsPEM = other->caCertPEM;
  const Case cases[] = {{"system store only", HTTPClient{}}, {"another CA", otherCA}};
  auto server = socktest::startServer([](ServerConn&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = NewFrameSocket(nullptr, c.client);
    fs->URL = server->url();
    auto st = fs->Connect(Context::background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), ErrDialFailed));
    EXPECT_EQ(pv::as<ErrWithStatusCode>(st.error()), nullptr);
  }
  EXPECT_EQ(server->requests(), 0);  // no upgrade request ever left the client
}

TEST(FrameSocket, PeerCloseAndLocalClose) {
  struct Case {
    const char* name;
    bool serverCloses;
    bool wantRemote;
  };
  for (const Case& c : {Case{"peer closes", true, true}, Case{"local close 1000", false, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> code{0};
    auto server = socktest::startServer([&](ServerConn& conn) {
      if (c.serverCloses) {
        conn.close(1000);
        return;
      }
      (void)conn.readMessage();
      code = conn.closeCode();
    });
    auto fs = socktest::newSocket(*server);
    DisconnectProbe probe;
    probe.install(*fs);
    ASSERT_TRUE(fs->Connect(Context::background()));
    if (!c.serverCloses) fs->Close(1000);
    ASSERT_TRUE(waitSignal(probe.ran()));
    EXPECT_EQ(probe.remote(), c.wantRemote);
    fs->Close(1000);  // already closed: nothing happens
    server->stop();
    EXPECT_EQ(probe.runs(), 1);
    EXPECT_FALSE(fs->IsConnected());
    EXPECT_TRUE(fs->Context().done());
    EXPECT_TRUE(pv::is(fs->SendFrame(pv::toBytes("late")).error(), ErrSocketClosed));
    if (!c.serverCloses) {
      EXPECT_EQ(code.load(), 1000);
    }
  }
}

// A plain WebSocket server of one connection that reads the start of the client's close frame
// and never answers it: it hangs up once it has read the whole frame (an end of stream for the
// client), hangs up at once with the rest unread (a reset), or waits until the client gives up.
// Raw, because a WebSocket library's server answers every close.
enum class Silence { HangUp, Reset, Wait };
class SilentCloser {
 public:
  explicit SilentCloser(Silence how) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, how] { serve(how); });
  }
  ~SilentCloser() {
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }
  bool sawClose() const { return sawClose_.load(); }

 private:
  void serve(Silence how) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) req += c;
    std::string key;
    for (std::string_view name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
      if (size_t at = req.find(name); at != std::string::npos)
        key = req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    // The client sends nothing before its close: the next byte opens the close frame (FIN, opcode 8).
    if (::read(fd, &c, 1) == 1 && static_cast<uint8_t>(c) == 0x88) sawClose_ = true;
    // The rest: its length byte (masked, payload 2: the code), the mask and the code.
    char rest[7];
    size_t got = 0;
    for (ssize_t n; how != Silence::Reset && got < sizeof rest && (n = ::read(fd, rest + got, sizeof rest - got)) > 0;)
      got += n;
    if (how == Silence::Wait) {
      while (::read(fd, &c, 1) == 1) {
      }
    }
    ::close(fd);
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> sawClose_{false};
  std::thread thread_;
};

// A close this side asked for is quiet when the connection then ends without the peer's answer:
// it is closed, as asked. No answer at all within the close time-out stays a warning.
TEST(FrameSocket, LocalCloseEndedByThePeerIsQuietAnUnansweredOneWarns) {
  struct Case {
    const char* name;
    Silence how;
    bool warns;
  };
  for (const Case& c :
       {Case{"the peer hangs up", Silence::HangUp, false}, Case{"the peer resets", Silence::Reset, false},
        Case{"the peer never answers", Silence::Wait, true}}) {
    SCOPED_TRACE(c.name);
    SilentCloser server(c.how);
    auto log = std::make_shared<RecordingLogger>();
    FrameSocketSettings settings;
    settings.closeTimeout = 200ms;
    auto fs = NewFrameSocket(log, HTTPClient{}, settings);
    fs->URL = server.url();
    DisconnectProbe probe;
    probe.install(*fs);
    ASSERT_TRUE(fs->Connect(Context::background()));
    fs->Close(1000);
    ASSERT_TRUE(waitSignal(probe.ran()));
    EXPECT_FALSE(probe.remote());
    EXPECT_EQ(log->any(Level::Warn, "Error sending close to websocket"), c.warns);
    EXPECT_FALSE(log->any(Level::Error, ""));
    EXPECT_TRUE(server.sawClose());
  }
}

TEST(FrameSocket, CloseWithoutConnectionDoesNothing) {
  auto fs = NewFrameSocket(nullptr);
  DisconnectProbe probe;
  probe.install(*fs);
  fs->Close(1000);
  fs->Close(0);
  EXPECT_EQ(probe.runs(), 0);
  EXPECT_TRUE(pv::is(fs->SendFrame({}).error(), ErrSocketClosed));
}

TEST(FrameSocket, OversizedFrameIsRefusedAndHeaderKept) {
  pv::Bytes got, header;
  auto server = socktest::startServer([&](ServerConn& c) {
    auto f = c.readFrame();
    if (f) got = *f;
    header = c.connHeader();
    (void)c.readMessage();
  });
  auto fs = socktest::newSocket(*server);
  ASSERT_TRUE(fs->Connect(Context::background()));
  auto st = fs->SendFrame(pv::Bytes(FrameMaxSize));
  ASSERT_FALSE(st);
  EXPECT_TRUE(pv::is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(fs->Header.size(), 4u);
  ASSERT_TRUE(fs->SendFrame(pv::toBytes("after")));
  fs->Close(1000);
  server->stop();
  EXPECT_EQ(got, pv::toBytes("after"));
  EXPECT_EQ(header, pv::Bytes(WAConnHeader.begin(), WAConnHeader.end()));
}

TEST(FrameSocket, MessageBeyondTheReadLimitEndsTheConnection) {
  auto server = socktest::startServer([&](ServerConn& c) {
    pv::Bytes msg(FrameReadLimit + 1, 0);
    msg[0] = msg[1] = msg[2] = 0xFF;
    (void)c.writeMessage(msg);
    (void)c.readMessage();
  });
  auto log = std::make_shared<RecordingLogger>();
  auto fs = socktest::newSocket(*server, log);
  DisconnectProbe probe;
  probe.install(*fs);
  ASSERT_TRUE(fs->Connect(Context::background()));
  ASSERT_TRUE(waitSignal(probe.ran()));
  EXPECT_TRUE(probe.remote());
  EXPECT_TRUE(log->any(Level::Error, "Error reading from websocket: "));
}

namespace {

// A TCP listener that completes connections but never speaks: a dial to it hangs in TLS.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) throw std::runtime_error("listen");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  int acceptOne() { return ::accept(fd, nullptr, nullptr); }
  ~SilentListener() { ::close(fd); }
};

}  // namespace

TEST(FrameSocket, ConnectHonoursCancellationAndDeadline) {
  SilentListener l;
  {
    auto fs = NewFrameSocket(nullptr, socktest::trustingClient());
    fs->URL = "wss://127.0.0.1:" + std::to_string(l.port) + "/ws/chat";
    auto [ctx, cancel] = Context::background().withCancel();
    int peer = -1;
    std::thread canceller([&, cancel = cancel] {
      peer = l.acceptOne();  // the dial is under way
      cancel();
    });
    auto st = fs->Connect(ctx);
    canceller.join();
    ::close(peer);
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), ErrDialFailed));
    EXPECT_TRUE(pv::is(st.error(), ErrCanceled));
    EXPECT_FALSE(fs->IsConnected());
  }
  {
    auto fs = NewFrameSocket(nullptr, socktest::trustingClient());
    fs->URL = "wss://127.0.0.1:" + std::to_string(l.port) + "/ws/chat";
    auto [ctx, cancel] = Context::background().withTimeout(100ms);
    auto st = fs->Connect(ctx);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(pv::is(st.error(), ErrDialFailed));
    EXPECT_TRUE(pv::is(st.error(), ErrDeadlineExceeded));
  }
}

// A connection still open when the process exits is dropped and torn down before the process is
// gone: the read pump, the close it launches and the disconnect callback all finish first, so no
// teardown races the TLS library's own clean-up at exit.
TEST(FrameSocket, OpenConnectionIsTornDownBeforeExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child leaves its socket and server undestroyed on purpose; the sanitizers of the
  // sanitizer builds would report those as leaks and change its exit status.
  struct AppendEnv {
    const char* name;
    std::string old;
    bool had;
    AppendEnv(const char* n, const char* extra) : name(n), had(std::getenv(n) != nullptr) {
      if (had) old = std::getenv(n);
      ::setenv(name, (old + " " + extra).c_str(), 1);
    }
    ~AppendEnv() { had ? (void)::setenv(name, old.c_str(), 1) : (void)::unsetenv(name); }
  } tsan("TSAN_OPTIONS", "report_thread_leaks=0"), asan("ASAN_OPTIONS", "detect_leaks=0");
  EXPECT_EXIT(
      {
        auto server = socktest::startServer([](ServerConn& c) { (void)c.readMessage(); });
        auto fs = socktest::newSocket(*server);
        fs->SetOnDisconnect(std::make_shared<FrameSocket::DisconnectCallback>(
            [](const Context&, bool remote) { std::fprintf(stderr, "disconnect handler ran, remote %d\n", remote); }));
        if (!fs->Connect(Context::background())) std::exit(2);
        std::exit(0);  // destroys neither the socket nor the server
      },
      ::testing::ExitedWithCode(0), "disconnect handler ran, remote 1");
}

// The operating system's error number travels with a failed dial, so the reconnect rule can tell
// a refused or reset connection from a refusal by the server.
TEST(FrameSocket, DialFailuresCarryTheSystemErrorNumber) {
  {
    SilentListener gone;
    uint16_t port = gone.port;
    ::close(gone.fd);
    gone.fd = -1;
    auto fs = NewFrameSocket(nullptr, socktest::trustingClient());
    fs->URL = "wss://127.0.0.1:" + std::to_string(port) + "/ws/chat";
    auto st = fs->Connect(Context::background());
    ASSERT_FALSE(st);
    const auto* ne = pv::as<NetworkError>(st.error());
    ASSERT_NE(ne, nullptr) << st.error().message();
    EXPECT_EQ(ne->SysErrno, ECONNREFUSED) << st.error().message();
  }
  {
    // The peer accepts and resets the connection during the TLS handshake.
    SilentListener l;
    std::thread resetter([&] {
      int peer = l.acceptOne();
      linger lg{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(peer);
    });
    auto fs = NewFrameSocket(nullptr, socktest::trustingClient());
    fs->URL = "wss://127.0.0.1:" + std::to_string(l.port) + "/ws/chat";
    auto st = fs->Connect(Context::background());
    resetter.join();
    ASSERT_FALSE(st);
    const auto* ne = pv::as<NetworkError>(st.error());
    ASSERT_NE(ne, nullptr) << st.error().message();
    EXPECT_TRUE(ne->SysErrno == ECONNRESET || ne->SysErrno == EPIPE) << ne->SysErrno << " " << st.error().message();
  }
}
