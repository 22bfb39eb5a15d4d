// The Noise socket over the loopback server, with the responder holding the other end: handshake,
// frames both ways, bad frames, stopping, cancellation of a blocked send, and concurrent senders
// (run under TSan) that must keep frame order and counters.
#include "support.hpp"

#include "tandri/util/select.hpp"
#include "tandri/util/task.hpp"

#include <atomic>
#include <thread>

using namespace tandri;
using namespace std::chrono_literals;
using socktest::RecordingLogger;
using socktest::waitSignal;
using tandri::testing::ResponderTransport;
using tandri::testing::ServerConn;
using Level = Logger::Level;

namespace {

pv::Bytes open(ResponderTransport& t, const pv::Bytes& frame) {
  auto plain = t.open(frame);
  return plain ? *plain : pv::toBytes("<failed to open>");
}

// What the client's handlers record. They run in tasks of their own, which may outlast the
// test's frame, so they hold this by shared pointer, never the Pair itself.
struct Seen {
  Chan<pv::Bytes> received{64};
  std::atomic<int> disconnects{0};
  std::atomic<bool> remote{false};
  Signal disconnected;
};

// A client Noise socket connected to a server that runs `serve` after the handshake.
struct Pair {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<tandri::testing::WsServer> server;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  pv::Bytes serverStatic = tandri::testing::newPrivateKey();

  explicit Pair(std::function<void(ServerConn&, ResponderTransport&)> serve) {
    server = socktest::startServer([this, serve](ServerConn& c) {
      auto t = socktest::serverHandshake(c, serverStatic);
      if (!t) {
        ADD_FAILURE() << "server handshake: " << t.error().message();
        return;
      }
      serve(c, *t);
    });
    fs = socktest::newSocket(*server, log);
    if (auto st = fs->Connect(Context::background()); !st) throw std::runtime_error(st.error().message());
    auto n = socktest::clientHandshake(
        fs, tandri::testing::newPrivateKey(),
        [seen = seen](const Context&, Frame f) { (void)seen->received.send(Context::background(), f.copy()); },
        [seen = seen](const Context&, const std::shared_ptr<NoiseSocket>& s, bool r) {
          seen->remote = r;
          seen->disconnects.fetch_add(1);
          s->Stop(false, false);
          seen->disconnected.fire();
        });
    if (!n) throw std::runtime_error(n.error().message());
    ns = *n;
  }
  ~Pair() {
    ns->Stop(true, false);
    server->stop();
  }
  pv::Result<pv::Bytes> next() {
    auto [ctx, cancel] = Context::background().withTimeout(60s);
    auto r = seen->received.recv(ctx);
    cancel();
    return r;
  }
};

}  // namespace

TEST(NoiseSocket, FramesBothWays) {
  const std::vector<size_t> sizes = {0, 1, size_t{1} << 16, FrameMaxSize - 1 - gcmutil::TagSize};
  Pair p([&](ServerConn& c, ResponderTransport& t) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto f = c.readFrame();
      if (!f) return;
      pv::Bytes plain = open(t, *f);
      if (!c.writeFrame(t.seal(plain))) return;
    }
    (void)c.readMessage();
  });
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    pv::Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i ^ n);
    ASSERT_TRUE(p.ns->SendFrame(Context::background(), payload));
    auto back = p.next();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
  }
  // A plaintext whose sealed form does not fit a frame fails below, yet uses up its counter value.
  auto st = p.ns->SendFrame(Context::background(), pv::Bytes(FrameMaxSize - gcmutil::TagSize));
  EXPECT_TRUE(pv::is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(p.ns->writeCounter(), sizes.size() + 1);
  EXPECT_EQ(p.ns->readCounter(), sizes.size());
}

// A frame that does not open leaves the read counter out of step with the peer's for good, so
// the connection ends at once as a remote drop (the client then reconnects), and no later frame
// reaches the handler.
TEST(NoiseSocket, FrameThatDoesNotOpenEndsTheConnection) {
  struct Case {
    const char* name;
    std::function<pv::Bytes(ResponderTransport&)> bad;
  } cases[] = {
      {"tag fails", [](ResponderTransport& t) {
         auto corrupt = t.seal(pv::toBytes("corrupted"));
         corrupt[2] ^= 1;
         return corrupt;
       }},
      {"shorter than a tag", [](ResponderTransport& t) {
         (void)t.seal({});
         return pv::Bytes(5, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p([&](ServerConn& conn, ResponderTransport& t) {
      (void)conn.writeFrame(t.seal(pv::toBytes("first")));  // counter 0
      (void)conn.writeFrame(c.bad(t));                       // counter 1
      (void)conn.writeFrame(t.seal(pv::toBytes("late")));   // counter 2: never handled
      (void)conn.readMessage();
    });
    auto first = p.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, pv::toBytes("first"));
    ASSERT_TRUE(waitSignal(p.seen->disconnected));
    EXPECT_TRUE(p.seen->remote.load());
    EXPECT_EQ(p.seen->disconnects.load(), 1);
    EXPECT_FALSE(p.ns->IsConnected());
    EXPECT_EQ(p.ns->readCounter(), 2u);
    // Frames are handled on the read pump before the drop it makes: anything later is never handled.
    EXPECT_FALSE(p.seen->received.tryRecv()) << "a frame after the bad one was handled";
    EXPECT_TRUE(p.log->any(Level::Warn, "Failed to decrypt frame, closing the connection: "));
  }
}

TEST(NoiseSocket, SendWithEndedContextOrAfterClose) {
  Pair p([&](ServerConn& c, ResponderTransport&) { (void)c.readMessage(); });
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_TRUE(pv::is(p.ns->SendFrame(ctx, pv::toBytes("x")).error(), ErrCanceled));
  EXPECT_EQ(p.ns->writeCounter(), 0u);
  p.fs->Close(1000);
  EXPECT_TRUE(pv::is(p.ns->SendFrame(Context::background(), pv::toBytes("x")).error(), ErrSocketClosed));
  // Close launched the disconnect handler: it has run before the test ends.
  ASSERT_TRUE(waitSignal(p.seen->disconnected));
  EXPECT_FALSE(p.seen->remote.load());
}

TEST(NoiseSocket, StopAndDisconnectHandler) {
  struct Case {
    const char* name;
    bool allowOnDisconnect;
    int wantRuns;
  };
  for (const Case& c : {Case{"stop suppresses the handler", false, 0}, Case{"stop lets it run", true, 1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> code{0};
    Signal serverSawClose;
    Pair p([&](ServerConn& conn, ResponderTransport&) {
      (void)conn.readMessage();
      code = conn.closeCode();
      serverSawClose.fire();
    });
    p.ns->Stop(true, c.allowOnDisconnect);
    ASSERT_TRUE(waitSignal(serverSawClose));
    EXPECT_EQ(code.load(), 1000);
    if (c.wantRuns) {
      ASSERT_TRUE(waitSignal(p.seen->disconnected));
      EXPECT_FALSE(p.seen->remote.load());
    }
    p.ns->Stop(true, true);  // second Stop: no effect
    EXPECT_EQ(p.seen->disconnects.load(), c.wantRuns);
    EXPECT_FALSE(p.ns->IsConnected());
  }
}

TEST(NoiseSocket, ServerDropRunsHandlerAsRemote) {
  // The drop follows a frame the client sends once its handler is installed.
  Pair p([&](ServerConn& c, ResponderTransport&) {
    (void)c.readFrame();
    c.drop();
  });
  ASSERT_TRUE(p.ns->SendFrame(Context::background(), pv::toBytes("ping")));
  ASSERT_TRUE(waitSignal(p.seen->disconnected));
  EXPECT_TRUE(p.seen->remote.load());
  EXPECT_EQ(p.seen->disconnects.load(), 1);
}

TEST(NoiseSocket, AbandonedSendIsStillWrittenInOrder) {
  // The server stops reading until released, so the client's writes back up. A sender that gives
  // up must leave its frame queued: the frames that follow may not overtake it, or the server
  // would open them with the wrong counter.
  Signal release;
  Chan<pv::Bytes> opened(1024);
  Pair p([&](ServerConn& c, ResponderTransport& t) {
    release.wait();
    for (;;) {
      auto f = c.readFrame();
      if (!f) return;
      pv::Bytes plain = open(t, *f);
      bool last = plain == pv::toBytes("last");
      (void)opened.send(Context::background(), std::move(plain));
      if (last) return;
    }
  });
  const pv::Bytes big(1 << 20, 0x5A);
  int sent = 0;
  bool gaveUp = false;
  while (!gaveUp && sent < 512) {
    auto [ctx, cancel] = Context::background().withTimeout(200ms);
    pv::Bytes payload = big;
    payload[0] = static_cast<uint8_t>(sent);
    auto st = p.ns->SendFrame(ctx, payload);
    cancel();
    ++sent;
    if (!st) {
      ASSERT_TRUE(pv::is(st.error(), ErrDeadlineExceeded)) << st.error().message();
      gaveUp = true;
    }
  }
  ASSERT_TRUE(gaveUp) << "the writes never backed up";
  std::thread after([&] { EXPECT_TRUE(p.ns->SendFrame(Context::background(), pv::toBytes("last"))); });
  release.fire();
  for (int i = 0; i < sent; ++i) {
    auto f = opened.recv(Context::background());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), big.size()) << "frame " << i << " did not open";
    EXPECT_EQ((*f)[0], static_cast<uint8_t>(i));
  }
  auto last = opened.recv(Context::background());
  after.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, pv::toBytes("last"));
  EXPECT_EQ(p.ns->writeCounter(), static_cast<uint64_t>(sent) + 1);
}

TEST(NoiseSocket, ConcurrentSendersKeepOrderAndCounters) {
  constexpr int kSenders = 8, kEach = 150;
  std::atomic<int> bad{0}, total{0};
  Signal done;
  Pair p([&](ServerConn& c, ResponderTransport& t) {
    int next[kSenders] = {};
    while (total.load() < kSenders * kEach) {
      auto f = c.readFrame();
      if (!f) break;
      pv::Bytes plain = open(t, *f);
      if (plain.size() != 5) {
        bad.fetch_add(1);
        continue;
      }
      int sender = plain[0];
      int seq = plain[1] << 24 | plain[2] << 16 | plain[3] << 8 | plain[4];
      if (sender >= kSenders || seq != next[sender]) bad.fetch_add(1);
      if (sender < kSenders) next[sender] = seq + 1;
      total.fetch_add(1);
    }
    done.fire();
    (void)c.readMessage();
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        pv::Bytes m = {static_cast<uint8_t>(s), static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                       static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        if (!p.ns->SendFrame(Context::background(), m)) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(waitSignal(done));
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(total.load(), kSenders * kEach);
  EXPECT_EQ(p.ns->writeCounter(), static_cast<uint64_t>(kSenders * kEach));
}
