// The HTTP server's handling of the wire itself, over loopback: requests it cannot or will not
// parse, bodies it cannot frame, answers to HEAD, bodies it refuses without reading them (and how
// it closes so the client still hears the answer), 100-continue, long request lines, idle
// keep-alive connections, HTTP/1.0 streams and running out of descriptors.
#include "services/wa/tests/live.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::fast;
using test::kToken;
using test::Live;
using test::RawClient;

std::string head(const Live& live, const std::string& requestLine, const std::string& extra = "") {
  return requestLine + "\r\nHost: " + live.host() + "\r\nAuthorization: Bearer " + kToken + "\r\n" + extra + "\r\n";
}

// Percent-encoded form of s, every byte escaped: the longest form a query value can take.
std::string escapeAll(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A plain status request on a new connection is answered: the server is still serving.
void expectServing(const Live& live) {
  RawClient c(live.port());
  c.send(live.get("/v1/status"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST(Wire, UnparsableRequestsAreAnsweredBeforeTheClose) {
  test::TempDir dir;
  Live live(dir, fast());
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /v1/status\r\nHost: " + live.host() + "\r\n\r\n", 400},
      {"HTTP/1.2", head(live, "GET /v1/status HTTP/1.2"), 400},
      {"HTTP/2.0", head(live, "GET /v1/status HTTP/2.0"), 400},
      {"HTTP/0.9", head(live, "GET /v1/status HTTP/0.9"), 400},
      {"bare line feeds", "GET /v1/status HTTP/1.1\nHost: " + live.host() + "\nAuthorization: Bearer " + kToken + "\n\n",
       400},
      {"NUL in a value", head(live, "GET /v1/status HTTP/1.1", std::string("X-A: a\0b\r\n", 10)), 400},
      {"length and chunks", head(live, "POST /v1/ack HTTP/1.1", "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"negative length", head(live, "POST /v1/ack HTTP/1.1", "Content-Length: -1\r\n"), 400},
      {"two lengths", head(live, "POST /v1/ack HTTP/1.1", "Content-Length: 9\r\nContent-Length: 10\r\n") + "{\"seq\":0}",
       400},
      {"header section too long", head(live, "GET /v1/status?x=" + std::string(MaxHeaderBytes, 'a') + " HTTP/1.1"),
       431},
      // Beast holds a field name or value of at most 65,533 bytes and throws for a longer one.
      {"value too long", head(live, "GET /v1/status HTTP/1.1", "X-Long: " + std::string(65534, 'v') + "\r\n"), 431},
      {"name too long", head(live, "GET /v1/status HTTP/1.1", std::string(65534, 'n') + ": v\r\n"), 431},
      {"value too long without a Host", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.send(k.request);
    auto h = c.head();
    ASSERT_TRUE(h) << k.name;
    EXPECT_EQ(h->status, k.status) << k.name;
    EXPECT_EQ(h->headers["connection"], "close") << k.name;
    EXPECT_EQ(h->headers["content-type"], "application/json") << k.name;
    // The API's error answer, saying what was wrong.
    auto body = nlohmann::json::parse(c.body(*h).value_or(""), nullptr, false);
    ASSERT_TRUE(body.is_object()) << k.name << ": " << c.body(*h).value_or("");
    EXPECT_EQ(body.value("error", ""), k.status == 400 ? "bad_request" : "headers_too_large") << k.name;
    EXPECT_FALSE(body.value("message", "").empty()) << k.name;
    EXPECT_TRUE(c.closedByPeer(3s)) << k.name;
  }
}

// A field at Beast's limit is served; the service goes on after every refused one.
TEST(Wire, TheLongestHeaderFieldIsServedAndLongerOnesLeaveTheServerRunning) {
  test::TempDir dir;
  Live live(dir, fast());
  for (size_t n : {size_t(65534), size_t(1) << 20}) {
    RawClient c(live.port());
    c.sendAll(head(live, "GET /v1/status HTTP/1.1", "X-Long: " + std::string(n, 'v') + "\r\n"));
    auto h = c.head();
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(h->status, 431) << n;
  }
  RawClient c(live.port());
  c.send(head(live, "GET /v1/status HTTP/1.1", "X-Long: " + std::string(65533, 'v') + "\r\n"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// Chunk framing that Beast keeps whole before parsing it: a trailer field over its 64 KiB limit,
// a trailer section or a chunk extension that never ends. Each fails the body's reading with
// bounded memory, not the service.
TEST(Wire, ChunkFramingTooLongIsABadBody) {
  test::TempDir dir;
  Live live(dir, fast());
  std::string manyTrailers;
  while (manyTrailers.size() < (2u << 20)) manyTrailers += "X-T: " + std::string(1000, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string framing, fault;
  } cases[] = {
      {"trailer field", "9\r\n{\"seq\":0}\r\n0\r\nX-T: " + std::string(65534, 't') + "\r\n\r\n", "header limit exceeded"},
      {"trailer section", "9\r\n{\"seq\":0}\r\n0\r\n" + manyTrailers + "\r\n", "buffer overflow"},
      {"chunk extension", "9;x=" + std::string(2u << 20, 'e') + "\r\n{\"seq\":0}\r\n0\r\n\r\n", "buffer overflow"},
  };
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.sendAll(head(live, "POST /v1/ack HTTP/1.1", "Transfer-Encoding: chunked\r\n") + k.framing);
    auto h = c.head();
    ASSERT_TRUE(h) << k.name;
    EXPECT_EQ(h->status, 400) << k.name;
    EXPECT_EQ(c.body(*h), "{\"error\":\"bad_request\",\"message\":\"body: cannot be read whole (http: reading the request body: " +
                              k.fault + ")\"}\n")
        << k.name;
  }
  expectServing(live);
}

// A handler that throws: before its answer went out, the client gets 500 "internal_error" and the
// connection closes; after (a flushed stream), the connection closes. The server goes on either way.
TEST(Wire, AHandlerThatThrowsEndsItsConnectionOnly) {
  auto server = HttpServer::listen(0, fast());
  ASSERT_TRUE(server);
  (*server)->serve([](const Request& r, ResponseWriter& w) {
    if (r.path == "/fine") {
      w.write("fine");
      return;
    }
    w.setHeader("X-Half", "written");
    w.write("half an answer");
    if (r.path == "/streamed") w.flush();
    throw std::runtime_error("handler fault");
  });
  int port = (*server)->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  {
    RawClient c(port);
    c.send(RawClient::request("GET", "/throws", host, ""));
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 500);
    EXPECT_EQ(h->headers.count("x-half"), 0u);
    EXPECT_EQ(h->headers["connection"], "close");
    EXPECT_EQ(h->headers["content-type"], "application/json");
    EXPECT_EQ(c.body(*h), "{\"error\":\"internal_error\"}\n");
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  {
    RawClient c(port);
    c.send(RawClient::request("GET", "/streamed", host, ""));
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  RawClient c(port);
  c.send(RawClient::request("GET", "/fine", host, ""));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(c.body(*h), "fine");
  (*server)->close();
}

// A large body reaches the route in pieces of what the socket holds, up to the route's piece
// size, not in reads of what was left of the header's buffer after it was shrunk (a kilobyte or
// so: a large upload then cost a read, a piece and a spool write per kilobyte). On loopback a
// sender that writes the whole body at once keeps tens of kilobytes waiting for every read.
TEST(Wire, ALargeBodyReachesTheRouteInLargePieces) {
  auto server = HttpServer::listen(0, fast());
  ASSERT_TRUE(server);
  constexpr size_t kBody = 4u << 20;
  size_t pieces = 0, bytes = 0;
  (*server)->serve([&](const Request& r, ResponseWriter& w) {
    auto st = r.readBodyTo(kBody, [&](std::string_view piece) -> pv::Status {
      ++pieces;
      bytes += piece.size();
      return {};
    });
    w.write(st ? "read" : st.error().message());
  });
  const int port = (*server)->port();
  RawClient c(port);
  c.send(RawClient::request("POST", "/upload", "127.0.0.1:" + std::to_string(port), "", std::string(kBody, 'b')));
  auto h = c.head(10s);
  ASSERT_TRUE(h);
  EXPECT_EQ(c.body(*h), "read");
  EXPECT_EQ(bytes, kBody);
  EXPECT_LE(pieces, kBody / (8 << 10)) << "pieces of " << bytes / std::max<size_t>(pieces, 1) << " bytes on average";
  (*server)->close();
}

// The longest legal request line: a caption of 65,536 bytes, every byte percent-encoded, and
// names and types of 255 bytes.
TEST(Wire, TheLongestSendMediaRequestLineIsServed) {
  test::TempDir dir;
  Live live(dir, fast());
  std::string cyrillic;
  while (cyrillic.size() < 65536) cyrillic += "\xD0\x96";  // U+0416, two bytes
  std::string target = "/v1/send-media?chat=c&id=" + std::string(64, 'A') + "&kind=image&mime=" +
                       escapeAll(std::string(255, 'm')) + "&name=" + escapeAll(std::string(255, 'n')) +
                       "&caption=" + escapeAll(cyrillic);
  RawClient c(live.port());
  c.send(live.post(target, "JPEG"));
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(c.body(*h), "{\"as\":\"document\",\"id\":\"" + std::string(64, 'A') + "\",\"ts\":1700000000123}\n");
}

// Refused on its headers (guard, route checks, a declared length over the limit), a request's
// body is never read; the client that writes it all before reading still gets the answer, not a
// reset, and the next connection is served.
TEST(Wire, AnEarlyAnswerReachesAClientThatIsStillSending) {
  test::TempDir dir;
  Live live(dir, fast());
  const std::string body(2u << 20, 'x');
  struct Case {
    std::string target, auth, host;
    int status;
    std::string answer;
  } cases[] = {
      {"/v1/ack", "Bearer " + kToken, live.host(), 400, "{\"error\":\"bad_request\",\"message\":\"body: over 1048576 bytes\"}\n"},
      {"/v1/ack", "Bearer nope", live.host(), 401, "{\"error\":\"unauthorized\"}\n"},
      {"/v1/ack", "Bearer " + kToken, "localhost", 421, "{\"error\":\"bad_host\"}\n"},
      {"/v1/send-media?chat=c&id=ABCDEF0123456789&kind=sticker&mime=a/b&name=n", "Bearer " + kToken, live.host(), 400,
       "{\"error\":\"bad_request\"}\n"},
  };
  for (const auto& k : cases) {
    RawClient c(live.port());
    EXPECT_TRUE(c.sendAll(RawClient::request("POST", k.target, k.host, k.auth, body))) << k.target;
    auto h = c.head();
    ASSERT_TRUE(h) << k.target << " " << k.status;
    EXPECT_EQ(h->status, k.status);
    EXPECT_EQ(c.body(*h), k.answer);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  EXPECT_TRUE(live.wa.calls.empty());
  expectServing(live);
}

TEST(Wire, ExpectContinueIsAnsweredOrRefusedAtOnce) {
  test::TempDir dir;
  Live live(dir, fast());
  const std::string expect = "Expect: 100-continue\r\n";
  {
    RawClient c(live.port());
    c.send(head(live, "POST /v1/ack HTTP/1.1", "Content-Length: 9\r\n" + expect));
    auto cont = c.head(5s);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c.send("{\"seq\":0}");
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(c.body(*h), "{}\n");
  }
  {
    // Declared over the limit: the final answer comes at once, without a 100 first.
    RawClient c(live.port());
    c.send(head(live, "POST /v1/send-media?chat=c&id=ABCDEF0123456789&kind=file&mime=a/b&name=n HTTP/1.1",
                "Content-Length: " + std::to_string(MaxSendMedia + 1) + "\r\n" + expect));
    auto h = c.head(5s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 413);
    EXPECT_EQ(c.body(*h), "{\"error\":\"too_large\"}\n");
  }
}

// Send-media's query is checked before a byte of its body is read: a bad one is answered while
// the client has sent nothing but the headers.
TEST(Wire, SendMediaAnswersABadQueryBeforeReadingTheBody) {
  test::TempDir dir;
  Live live(dir, fast());
  RawClient c(live.port());
  c.send(head(live, "POST /v1/send-media?chat=c&id=ABCDEF0123456789&kind=sticker&mime=a/b&name=n HTTP/1.1",
              "Content-Length: 50000000\r\n"));
  auto h = c.head(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 400);
  EXPECT_EQ(c.body(*h), "{\"error\":\"bad_request\"}\n");
}

TEST(Wire, ABodyThatEndsShortIsABadRequest) {
  test::TempDir dir;
  Live live(dir, fast());
  struct Case {
    std::string target, body, answer;
  } cases[] = {{"/v1/ack", "{\"se",
                "{\"error\":\"bad_request\",\"message\":\"body: cannot be read whole (http: reading the request body: partial "
                "message)\"}\n"},
               {"/v1/send-media?chat=c&id=ABCDEF0123456789&kind=file&mime=a/b&name=n", "abc", "{\"error\":\"bad_request\"}\n"}};
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.send(head(live, "POST " + k.target + " HTTP/1.1", "Content-Length: 10\r\n") + k.body);
    c.shutdownWrite();
    auto h = c.head();
    ASSERT_TRUE(h) << k.target;
    EXPECT_EQ(h->status, 400);
    EXPECT_EQ(c.body(*h), k.answer);
  }
  EXPECT_TRUE(live.wa.calls.empty());
}

// A chunked send-media body streams to the operation: its size, known only at its end, decides
// the form in the answer, and one chunk past the limit is 413 while the body is being read.
TEST(Wire, AChunkedSendMediaBodyIsMeasuredAsItStreams) {
  test::TempDir dir;
  Live live(dir, fast());
  const std::string target = "/v1/send-media?chat=c&id=ABCDEF0123456789&kind=image&mime=image/jpeg&name=a.jpg";
  struct Case {
    size_t size;
    int status;
    std::string body;
  } cases[] = {
      {MaxMediaAsMedia, 200, "{\"as\":\"image\",\"id\":\"ABCDEF0123456789\",\"ts\":1700000000123}\n"},
      {MaxMediaAsMedia + 1, 200, "{\"as\":\"document\",\"id\":\"ABCDEF0123456789\",\"ts\":1700000000123}\n"},
      {MaxSendMedia + 1, 413, "{\"error\":\"too_large\"}\n"},
      {0, 400, "{\"error\":\"bad_request\"}\n"},
  };
  const std::string chunk(1 << 20, 'c');
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.send(head(live, "POST " + target + " HTTP/1.1", "Transfer-Encoding: chunked\r\n"));
    bool sent = true;
    for (size_t left = k.size; left > 0 && sent;) {
      size_t n = std::min(left, chunk.size());
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      sent = c.sendAll(len + chunk.substr(0, n) + "\r\n");
      left -= n;
    }
    if (sent) c.send("0\r\n\r\n");
    auto h = c.head(10s);
    ASSERT_TRUE(h) << k.size;
    EXPECT_EQ(h->status, k.status) << k.size;
    EXPECT_EQ(c.body(*h), k.body) << k.size;
  }
  EXPECT_EQ(live.wa.calls.size(), 2u) << "only the sound bodies were sent";
}

// The header time-out covers one request's headers, not the wait for the next request.
TEST(Wire, AnIdleKeepAliveConnectionOutlivesTheHeaderTimeout) {
  test::TempDir dir;
  Live live(dir, fast());  // 300 ms for headers
  RawClient c(live.port());
  for (int i = 0; i < 2; i++) {
    c.send(live.get("/v1/status"));
    auto h = c.head();
    ASSERT_TRUE(h) << i;
    EXPECT_EQ(h->status, 200);
    ASSERT_TRUE(c.body(*h));
    if (i == 0) {
      EXPECT_FALSE(c.closedByPeer(1s));
    }
  }
}

TEST(Wire, AnHttp10ClientGetsTheStreamUnchunked) {
  test::TempDir dir;
  Live live(dir, fast());
  ASSERT_TRUE(live.q.Push(pv::json::Value::object().set("type", "t")));
  RawClient c(live.port());
  c.send("GET /v1/events HTTP/1.0\r\nHost: " + live.host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(h->headers["connection"], "close");
  const std::string want = ": ok\n\nid: 1\ndata: {\"type\":\"t\"}\n\n";
  EXPECT_EQ(c.raw(want.size()), want);
}

// A body framed by anything but one final "chunked" has no end the server can find: what follows
// the header section may be a request of its own ("POST /v1/send" here) hidden from whatever
// read the first. The first is refused and the connection closed; the second is never served.
TEST(Wire, ATransferEncodingThatIsNotChunkedAloneEndsTheConnection) {
  test::TempDir dir;
  Live live(dir, fast());
  const std::string hidden =
      live.post("/v1/send", R"({"chat":"1@s.whatsapp.net","id":"3EB0AABBCCDDEEFF","text":"hi"})");
  const std::string chunkedAck = "9\r\n{\"seq\":0}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;  // the request's framing fields
    std::string body;    // what the client frames as the body, before the hidden request
    int status;
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", "", 400},
      {"identity", "Transfer-Encoding: identity\r\n", "", 400},
      {"an unknown coding", "Transfer-Encoding: x-pv-unknown\r\n", "", 400},
      {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunkedAck, 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", chunkedAck, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedAck, 400},
      {"no coding", "Transfer-Encoding: ,\r\n", "", 400},
      {"not a token", "Transfer-Encoding: \"chunked\"\r\n", chunkedAck, 400},
      {"gzip over a length", "Transfer-Encoding: gzip\r\nContent-Length: 9\r\n", "{\"seq\":0}", 400},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunkedAck, 400, "HTTP/1.0"},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedAck, 501},
      {"an unknown coding, then chunked", "Transfer-Encoding: x-pv-unknown, chunked\r\n", chunkedAck, 501},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedAck, 501},
  };
  for (const auto& k : cases) {
    RawClient c(live.port());
    c.send(head(live, std::string("POST /v1/ack ") + k.version, k.fields) + k.body + hidden);
    auto h = c.head();
    ASSERT_TRUE(h) << k.name;
    EXPECT_EQ(h->status, k.status) << k.name;
    EXPECT_EQ(h->headers["connection"], "close") << k.name;
    auto body = nlohmann::json::parse(c.body(*h).value_or(""), nullptr, false);
    EXPECT_EQ(body.value("error", ""), k.status == 400 ? "bad_request" : "not_implemented") << k.name;
    EXPECT_EQ(body.value("message", "").rfind("Transfer-Encoding: ", 0), 0u) << k.name << ": " << body.dump();
    EXPECT_TRUE(c.closedByPeer(3s)) << k.name;
    EXPECT_EQ(c.raw(1, 0ms), "") << k.name << ": nothing answered after the refusal";
  }
  EXPECT_TRUE(live.wa.calls.empty()) << ::testing::PrintToString(live.wa.calls);

  // The one coding the server reads: the request is served, and so is the one after it.
  RawClient c(live.port());
  c.send(head(live, "POST /v1/ack HTTP/1.1", "Transfer-Encoding: chunked\r\n") + chunkedAck + hidden);
  for (int want : {200, 200}) {
    auto h = c.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, want);
    ASSERT_TRUE(c.body(*h));
  }
  EXPECT_EQ(live.wa.calls.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectServing(live));
}

// An answer to HEAD is its header section alone, so the answer to the request after it is read
// where it begins; a length in that header still says how long the body would have been.
TEST(Wire, AnswersToHeadCarryNoBody) {
  test::TempDir dir;
  Live live(dir, fast());
  RawClient c(live.port());
  c.send(RawClient::request("HEAD", "/v1/status", live.host(), "Bearer " + kToken) +
         RawClient::request("HEAD", "/v1/no-such-route", live.host(), "Bearer " + kToken) + live.get("/v1/status"));
  for (int want : {405, 404}) {
    auto h = c.head();
    ASSERT_TRUE(h) << want;
    EXPECT_EQ(h->status, want);
    EXPECT_GT(std::stoul(h->headers["content-length"]), 0u) << want;
  }
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  auto status = nlohmann::json::parse(c.body(*h).value_or(""), nullptr, false);
  EXPECT_TRUE(status.contains("state")) << status.dump();
  EXPECT_FALSE(c.closedByPeer(300ms));

  // A HEAD refused for its framing: the header section, then the close.
  RawClient refused(live.port());
  refused.send(
      RawClient::request("HEAD", "/v1/status", live.host(), "Bearer " + kToken, "", "Transfer-Encoding: gzip\r\n"));
  auto r = refused.head();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(refused.closedByPeer(3s));
  EXPECT_EQ(refused.raw(1, 0ms), "");
}

// Restores the descriptor limit of the process when the test ends.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit l = old_;
    l.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the accept loop waits instead of spinning, and serves the waiting client
// once descriptors are free again.
TEST(Wire, AcceptBacksOffWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime checks whether memory is readable through a pipe: with every
  // descriptor taken, that fails and UBSan reports a valid object as having no vtable.
  GTEST_SKIP() << "needs free descriptors in the sanitizer runtime";
#endif
  test::TempDir dir;
  Live live(dir, fast());
  std::vector<int> fill;
  std::unique_ptr<RawClient> c;
  std::optional<RawClient::Head> early;
  {
    // A little room above what the process has open now.
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open++;
    DescriptorLimit limit(open + 32);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
    ASSERT_FALSE(fill.empty());
    ::close(fill.back());
    fill.pop_back();
    c = std::make_unique<RawClient>(live.port());  // takes the last descriptor; its accept fails
    ASSERT_TRUE(c->connected());
    c->send(live.get("/v1/status"));
    double before = cpuSeconds();
    early = c->head(500ms);
    EXPECT_LT(cpuSeconds() - before, 0.2) << "the accept loop spins";
    for (int fd : fill) ::close(fd);
  }
  auto h = early ? early : c->head(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

}  // namespace
}  // namespace pv::wa
