// Messages written on the sender's own thread: the client frame layout, no message after a close
// frame, and frames from several senders at once behind a backlog that the I/O thread is still
// writing, while the server pings, so that the client's pongs (written by the I/O thread) must
// find their way between whole frames, over TLS and over a plain connection.
#include "support.hpp"

#include "tandri/socket/ws_conn.hpp"
#include "tandri/socket/ws_frame.hpp"

#include <atomic>
#include <thread>

using namespace tandri;
using tandri::testing::ServerConn;

namespace {

TEST(DirectWrite, ClientFrameLayout) {
  struct Case {
    size_t size;
    pv::Bytes header;  // before the mask
  };
  const std::vector<Case> cases = {
      {0, {0x82, 0x80}},
      {125, {0x82, 0x80 | 125}},
      {126, {0x82, 0x80 | 126, 0x00, 126}},
      {65535, {0x82, 0x80 | 126, 0xff, 0xff}},
      {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {70001, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0x11, 0x71}},
  };
  const std::array<uint8_t, 4> mask = {0x12, 0x34, 0xab, 0xcd};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    pv::Bytes payload(c.size);
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
    pv::Bytes out = detail::encodeClientBinaryFrame(payload, mask);
    ASSERT_EQ(out.size(), c.header.size() + 4 + c.size);
    EXPECT_EQ(pv::Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.header.size())), c.header);
    EXPECT_EQ(pv::Bytes(out.begin() + static_cast<ptrdiff_t>(c.header.size()),
                        out.begin() + static_cast<ptrdiff_t>(c.header.size() + 4)),
              pv::Bytes(mask.begin(), mask.end()));
    const uint8_t* body = out.data() + c.header.size() + 4;
    size_t wrong = 0;
    for (size_t i = 0; i < c.size; ++i) wrong += (body[i] ^ mask[i % 4]) != payload[i];
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(DirectWrite, NoMessageFollowsTheAnswerToTheServersClose) {
  auto server = socktest::startServer([](ServerConn& c) {
    c.close(4000);
    (void)c.readMessage();
  });
  detail::WsConn::Options opts{server->url(), {}, socktest::trustingClient(), size_t{1} << 20, std::chrono::seconds(5)};
  auto conn = detail::WsConn::dial(Context::background(), opts);
  ASSERT_TRUE(conn) << conn.error().message();
  auto read = (*conn)->read(Context::background());
  ASSERT_FALSE(read);  // the close, answered by the client before the read reports it
  auto st = (*conn)->write(pv::toBytes("too late")).recv(Context::background());
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_TRUE(pv::is(st->error(), ErrSocketClosed)) << st->error().message();
  server->stop();
}

class DirectWriteOver : public ::testing::TestWithParam<bool> {};

TEST_P(DirectWriteOver, SendersAndPongsKeepFramesWhole) {
  // Queued before the server reads: 16 MiB, more than the socket buffers of both ends hold, so
  // the backlog is written by the I/O thread while the senders start.
  constexpr int kBacklog = 16, kSenders = 4, kEach = 120, kTotal = kBacklog + kSenders * kEach;
  // Sender s, frame i: s, i (2 bytes), then a fill of the frame's own size (the backlog, sender
  // kSenders, 1 MiB each; the others up to about 200 KiB).
  auto frameOf = [](int s, int i) {
    size_t n = s == kSenders ? size_t{1} << 20 : 3 + static_cast<size_t>((i * 7919 + s * 104729) % (200 << 10));
    pv::Bytes f(n);
    f[0] = static_cast<uint8_t>(s);
    f[1] = static_cast<uint8_t>(i >> 8);
    f[2] = static_cast<uint8_t>(i);
    for (size_t k = 3; k < n; ++k) f[k] = static_cast<uint8_t>(k * 13 + s + i);
    return f;
  };
  std::atomic<int> bad{0}, got{0}, pings{0}, pongs{0};
  std::string readError;
  tandri::Signal release, received, done;
  tandri::testing::WsServerOptions opts;
  opts.tls = GetParam();
  auto server = socktest::startServer(
      [&](ServerConn& c) {
        int next[kSenders + 1] = {};
        release.wait();
        while (got.load() < kTotal) {
          auto f = c.readFrame();
          if (!f) {
            readError = f.error().message();
            break;
          }
          int s = f->size() >= 3 ? (*f)[0] : kSenders + 1;
          int i = f->size() >= 3 ? (*f)[1] << 8 | (*f)[2] : 0;
          if (s > kSenders || i != next[s] || *f != frameOf(s, i)) {
            bad.fetch_add(1);
          } else {
            ++next[s];
          }
          got.fetch_add(1);
          if (c.ping()) pings.fetch_add(1);
        }
        received.fire();
        // The last pongs come in before the client's close.
        (void)c.readMessage();
        pongs = c.pongs();
        done.fire();
      },
      opts);
  auto fs = socktest::newSocket(*server);
  ASSERT_TRUE(fs->Connect(Context::background()));
  std::vector<Chan<pv::Status>> backlog;
  for (int i = 0; i < kBacklog; ++i) {
    auto queued = fs->QueueFrame(frameOf(kSenders, i));
    ASSERT_TRUE(queued);
    backlog.push_back(*queued);
  }
  release.fire();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if (auto st = fs->SendFrame(frameOf(s, i)); !st) {
          ADD_FAILURE() << st.error().message();
          return;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& b : backlog) {
    auto st = b.recv(Context::background());
    EXPECT_TRUE(st && *st);
  }
  EXPECT_TRUE(socktest::waitSignal(received, std::chrono::seconds(60)));
  fs->Close(1000);
  EXPECT_TRUE(socktest::waitSignal(done));
  server->stop();
  EXPECT_EQ(readError, "");
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(got.load(), kTotal);
  EXPECT_EQ(pings.load(), kTotal);
  EXPECT_GT(pongs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(TlsAndPlain, DirectWriteOver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

}  // namespace
