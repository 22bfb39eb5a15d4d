// The API over a real loopback socket, in-process: the event stream's batches, acks, restarts and
// wake-ups, the header time-out, body limits and graceful shutdown.
#include "services/wa/httpserver.hpp"
#include "services/wa/server.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/live.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::RawClient;
using test::Live;
using test::fast;

void seed(Queue& q, int n) {
  for (int i = 1; i <= n; i++) ASSERT_TRUE(q.Push(pv::json::Value::object().set("type", "t").set("n", i)));
}

// The records of one chunk: their "id:" numbers, checking the three-line form of each.
std::vector<int64_t> ids(const std::string& chunk) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t end = chunk.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos);
    std::string ev = chunk.substr(pos, end - pos);
    EXPECT_EQ(ev.rfind("id: ", 0), 0u) << ev;
    size_t nl = ev.find('\n');
    out.push_back(std::stoll(ev.substr(4, nl - 4)));
    EXPECT_EQ(ev.substr(nl + 1, 6), "data: ");
    EXPECT_EQ(ev.find('\n', nl + 1), std::string::npos);
    pos = end + 2;
  }
  return out;
}

TEST(EventStream, BacklogComesInBatchesOf200ThenPings) {
  test::TempDir dir;
  Live live(dir, fast(100ms));
  seed(live.q, 450);
  RawClient c(live.port());
  c.send(live.get("/v1/events"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-type"], "text/event-stream");
  EXPECT_EQ(h->headers["cache-control"], "no-store");
  EXPECT_EQ(c.chunk(), ": ok\n\n");
  std::vector<size_t> sizes;
  int64_t next = 1;
  for (int b = 0; b < 3; b++) {
    auto ch = c.chunk();
    ASSERT_TRUE(ch);
    auto got = ids(*ch);
    sizes.push_back(got.size());
    for (int64_t id : got) EXPECT_EQ(id, next++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(c.chunk(), ": ping\n\n");
  auto first = live.q.After(0, 1);
  EXPECT_EQ((*first)[0].Body, "{\"n\":1,\"type\":\"t\"}");
}

TEST(EventStream, AckResumeAndBadAfter) {
  test::TempDir dir;
  Live live(dir, fast());
  seed(live.q, 450);
  ASSERT_TRUE(live.q.Ack(200));
  struct Case {
    std::string target;
    int64_t first;
  } cases[] = {{"/v1/events", 201},           {"/v1/events?after=abc", 201},
               {"/v1/events?after=300", 301},  {"/v1/events?after=-5", 201},
               {"/v1/events?after=%2B300", 201}, {"/v1/events?after=+300", 201},
               {"/v1/events?after=%20300", 201}, {"/v1/events?after=300x", 201},
               {"/v1/events?after=99999999999999999999", 201}};
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.send(live.get(k.target));
    ASSERT_TRUE(c.head());
    EXPECT_EQ(c.chunk(), ": ok\n\n");
    auto ch = c.chunk();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ids(*ch).front(), k.first) << k.target;
  }
}

TEST(EventStream, RecordsSurviveARestart) {
  test::TempDir dir;
  {
    Live live(dir, fast());
    seed(live.q, 10);
    ASSERT_TRUE(live.q.Ack(4));
  }
  Live live(dir, fast());
  RawClient c(live.port());
  c.send(live.get("/v1/events"));
  ASSERT_TRUE(c.head());
  c.chunk();
  auto ch = c.chunk();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ids(*ch), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));
  // Numbers only grow, also after everything was acknowledged.
  ASSERT_TRUE(live.q.Ack(1000));
  auto seq = live.q.Push(pv::json::Value::object());
  EXPECT_EQ(*seq, 11);
}

TEST(EventStream, AQueueThatCannotBeReadEndsTheStreamWithOneWarning) {
  test::TempDir dir;
  Live live(dir, fast(50ms));
  seed(live.q, 3);
  RawClient c(live.port());
  c.send(live.get("/v1/events"));
  ASSERT_TRUE(c.head());
  EXPECT_EQ(c.chunk(), ": ok\n\n");
  auto ch = c.chunk();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ids(*ch), (std::vector<int64_t>{1, 2, 3}));
  // The table is swapped, in one transaction, for one that takes records but has no "seq" to
  // read them by: the push that wakes the stream goes in, and the stream's next read fails.
  ASSERT_TRUE(live.db->doTxn(tandri::Context::background(), [&](const tandri::Context& tx) -> pv::Status {
    if (auto r = live.db->exec(tx, "ALTER TABLE pv_events RENAME TO pv_events_gone"); !r) return pv::fail(r.error());
    if (auto r = live.db->exec(tx, "CREATE TABLE pv_events (body TEXT NOT NULL)"); !r) return pv::fail(r.error());
    return {};
  }));
  ASSERT_TRUE(live.q.Push(pv::json::Value::object().set("type", "t")));
  std::optional<std::string> next;
  while ((next = c.chunk()) && *next == ": ping\n\n") {
  }
  EXPECT_EQ(next, std::optional<std::string>("")) << "the stream ends with its last chunk";
  std::vector<nlohmann::json> warnings;
  for (const auto& line : live.cap.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == "events_read_failed") warnings.push_back(j);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "warn");
  EXPECT_NE(warnings[0].value("error", "").find("seq"), std::string::npos) << warnings[0].dump();
}

TEST(EventStream, APushWakesEveryWaitingStream) {
  test::TempDir dir;
  Live live(dir, fast(60s));  // no ping can come in time: only the wake-up delivers
  seed(live.q, 3);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* t : {"/v1/events?after=3", "/v1/events?after=1", "/v1/events?after=3"}) {
    clients.push_back(std::make_unique<RawClient>(live.port()));
    clients.back()->send(live.get(t));
    ASSERT_TRUE(clients.back()->head());
    EXPECT_EQ(clients.back()->chunk(), ": ok\n\n");
  }
  EXPECT_EQ(ids(*clients[1]->chunk()), (std::vector<int64_t>{2, 3}));
  auto t0 = std::chrono::steady_clock::now();
  seed(live.q, 1);
  for (auto& c : clients) {
    auto ch = c->chunk(5s);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ids(*ch), (std::vector<int64_t>{4}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(EventStream, GoneClientEndsItsStream) {
  test::TempDir dir;
  Settings s = fast(60s);
  s.shutdownGrace = 5s;
  Live live(dir, s);
  {
    RawClient c(live.port());
    c.send(live.get("/v1/events"));
    ASSERT_TRUE(c.head());
  }
  // With the stream over, no request is in progress and the graceful shutdown returns at once
  // instead of waiting out its grace.
  auto t0 = std::chrono::steady_clock::now();
  live.http->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(HttpServer, ShutdownWaitsItsGraceForAnOpenStreamThenCloseCutsIt) {
  test::TempDir dir;
  Live live(dir, fast(60s));
  RawClient c(live.port());
  c.send(live.get("/v1/events"));
  ASSERT_TRUE(c.head());
  RawClient idle(live.port());
  idle.send(live.get("/v1/status"));
  ASSERT_TRUE(idle.head());
  auto t0 = std::chrono::steady_clock::now();
  live.http->shutdown();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(idle.closedByPeer(2s));         // idle keep-alive connections are closed
  EXPECT_FALSE(c.closedByPeer(100ms));        // the stream is left open by the graceful part
  RawClient late(live.port());
  EXPECT_FALSE(late.connected() && late.head(300ms));
  live.http->close();
  EXPECT_TRUE(c.closedByPeer(2s));
}

TEST(HttpServer, HeaderTimeoutAndAFailedConnectionDoNotStopServing) {
  test::TempDir dir;
  Live live(dir, fast());
  RawClient slow(live.port());
  slow.send("GET /v1/status HTTP/1.1\r\nHost: x");
  EXPECT_TRUE(slow.closedByPeer(3s));
  {
    RawClient broken(live.port());
    broken.send("GARBAGE\r\n\r\n");
  }
  RawClient c(live.port());
  c.send(live.get("/v1/status"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-type"], "application/json");
}

TEST(HttpServer, BodyLimitsOnTheWire) {
  test::TempDir dir;
  Live live(dir, fast());
  struct Case {
    std::string target;
    size_t declared;
    bool sendBody;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/ack", (1u << 20) + 1, true, 400, "{\"error\":\"bad_request\",\"message\":\"body: over 1048576 bytes\"}\n"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&kind=file&mime=a/b&name=n", MaxSendMedia + 1, false, 413,
       "{\"error\":\"too_large\"}\n"},
      {"/v1/ack", 9, true, 200, "{}\n"},
  };
  for (const auto& k : cases) {
    RawClient c(live.port());
    std::string body = k.status == 200 ? "{\"seq\":0}" : std::string(k.sendBody ? k.declared : 0, 'x');
    std::string req = "POST " + k.target + " HTTP/1.1\r\nHost: " + live.host() + "\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Length: " + std::to_string(k.declared) + "\r\n\r\n";
    c.send(req + body);
    auto h = c.head();
    ASSERT_TRUE(h) << k.target;
    EXPECT_EQ(h->status, k.status) << k.target;
    EXPECT_EQ(c.body(*h), k.body);
  }
  // A refused request's body is not read: the answer comes before the body is sent.
  RawClient c(live.port());
  c.send("POST /v1/ack HTTP/1.1\r\nHost: " + live.host() + "\r\nAuthorization: Bearer nope\r\nContent-Length: 50000000\r\n\r\n");
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 401);
  EXPECT_TRUE(c.closedByPeer(2s));
}

}  // namespace
}  // namespace pv::wa

namespace pv::wa {
namespace {

// An acknowledgement commits without a sync of its own, and hands its connection back to the
// pool as it found it: every other write (Push above all) keeps waiting for the disk.
TEST(Queue, AckDeletesAndLeavesThePoolSynchronous) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  Queue q(*db);
  seed(q, 3);
  ASSERT_TRUE(q.Ack(2));
  EXPECT_EQ(q.Pending(), 1);
  auto level = db->queryRow(tandri::Context::background(), "PRAGMA synchronous");  // the connection Ack used
  ASSERT_TRUE(level && *level);
  int64_t v = 0;
  ASSERT_TRUE((*level)->scan(v));
  EXPECT_EQ(v, 2);  // FULL
}

}  // namespace
}  // namespace pv::wa

namespace pv::wa {
namespace {

// A drain whose acks keep coming while each checkpoint copies (the reader acks as fast as it
// reads) still lets the log start over once it is past its bound, and an ack that finds the log
// at twice the bound waits for the checkpoint (a task that the acks outrun, as on a busy machine):
// without that the log held every frame of the drain. The log's file keeps its longest length,
// which is what is measured; acks every 20 records, so that a checkpoint always finds further
// acks behind it.
TEST(Queue, ADrainThatOutrunsItsCheckpointsKeepsTheLogBounded) {
  struct Case {
    const char* name;
    int64_t logBound;
  } cases[] = {{"bounded", 100}, {"without a bound", std::numeric_limits<int64_t>::max()}};
  int64_t longest[2] = {};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    test::TempDir dir;
    auto db = test::openTestDB(dir);
    {
      Queue q(*db, {.checkpointFrames = 25, .logBound = cases[i].logBound});
      const std::string body(1000, 'x');
      std::vector<pv::json::Value> records(3000, pv::json::Value::object().set("type", "message").set("text", body));
      ASSERT_TRUE(q.PushAll(records));
      ASSERT_TRUE(db->query(tandri::Context::background(), "PRAGMA wal_checkpoint(TRUNCATE)"));
      int64_t after = 0;
      for (;;) {
        auto got = q.After(after, 20);
        ASSERT_TRUE(got);
        if (got->empty()) break;
        after = got->back().Seq;
        ASSERT_TRUE(q.Ack(after));
      }
      EXPECT_EQ(q.Pending(), 0);
    }  // waits for a checkpoint still running
    longest[i] = int64_t(std::filesystem::file_size(dir.path() + "/wa.db-wal") / 4120);
  }
  EXPECT_GT(longest[1], 600) << "the drain's frames";
  // Twice the bound, and the frames of the ack that crossed it (20 records of 1 KB).
  EXPECT_LE(longest[0], 2 * cases[0].logBound + 20) << longest[0] << " frames against " << longest[1];
}

}  // namespace
}  // namespace pv::wa
