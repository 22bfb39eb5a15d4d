// The pairing road through the service program (its loopback build) against the loopback chat
// server and the fake phone, read as a parent reads it: "POST /v1/pair", the "qr" records of the
// event stream (their terminal text decoded by zbarimg), the phone's scan, the "pair" and "state"
// records and the status; a restart, a logout and a second pairing; an HMAC mismatch.
#include "common/encoding.hpp"
#include "services/wa/tests/client.hpp"
#include "services/wa/tests/event_stream.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "services/wa/tests/proc.hpp"
#include "services/wa/tests/qr_decode.hpp"
#include "testing/fakephone/fake_phone.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pv::wa {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::RawClient;
namespace fake = tandri::testing;
using json = nlohmann::json;

const std::string kKey(64, 'e');

// The event stream from a sequence number on, one record at a time.
class Stream {
 public:
  Stream(int port, int64_t after) : s_(port, after) { EXPECT_TRUE(s_.ok()); }
  std::optional<json> next(std::chrono::milliseconds timeout = 15s) {
    auto r = s_.next(timeout);
    if (!r) return std::nullopt;
    last_ = r->seq;
    return json::parse(r->data);
  }
  // The sequence number of the last record read (0 before any).
  int64_t last() const { return last_; }
  // Records until one of `type` (and, when given, that "state"/"result"), which is returned.
  std::optional<json> until(const std::string& type, const std::string& value = "", std::vector<json>* seen = nullptr) {
    while (auto r = next()) {
      if (seen) seen->push_back(*r);
      if (r->value("type", "") != type) continue;
      if (value.empty() || r->value("state", "") == value || r->value("result", "") == value) return r;
    }
    return std::nullopt;
  }

 private:
  test::EventStream s_;
  int64_t last_ = 0;
};

struct Service {
  test::TempDir dir;
  std::unique_ptr<fake::FakeWA> server;
  std::unique_ptr<fake::FakePhone> phone;
  std::unique_ptr<test::Proc> proc;
  int port = 0;

  explicit Service(fake::FakePhoneOptions phoneOptions = {}) {
    auto s = fake::FakeWA::start({});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    phone = std::make_unique<fake::FakePhone>(*server, phoneOptions);
    start();
  }
  void start() {
    proc = std::make_unique<test::Proc>(test::loopbackArgs(*server),
                                        PV_WA_LOOPBACK_BINARY);
    port = proc->start(test::serviceConfig(kKey, dir.path()));
    EXPECT_GT(port, 0);
  }
  // A new run of the chat server and its phone, which know nothing of earlier pairings.
  void newServer() {
    phone.reset();
    auto s = fake::FakeWA::start({});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    phone = std::make_unique<fake::FakePhone>(*server);
  }
  void stop() {
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(10s), 0);
  }
  std::pair<int, json> call(const std::string& method, const std::string& path) {
    RawClient c(port);
    c.send(RawClient::request(method, path, "127.0.0.1:" + std::to_string(port), "Bearer " + kToken));
    auto h = c.head();
    if (!h) return {0, {}};
    auto body = c.body(*h);
    return {h->status, json::parse(body.value_or("{}"), nullptr, false)};
  }
  json status() { return call("GET", "/v1/status").second; }

  // The next "qr" record's code, after checking its terminal text decodes to it.
  std::string nextCode(Stream& st) {
    auto qr = st.until("qr");
    EXPECT_TRUE(qr);
    if (!qr) return "";
    std::string code = qr->value("code", "");
    EXPECT_EQ(test::zbarDecode(test::halfBlockRows(qr->value("terminal", "")), dir.path()), code + "\n");
    return code;
  }
};

TEST(PairRoad, PairRestartLogoutAndPairAgain) {
  Service s;
  Stream st(s.port, 0);
  ASSERT_TRUE(st.until("state", "unpaired"));
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);  // the running pairing goes on
  auto first = st.until("qr");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("timeoutMs", 0), 60000);
  std::string code = first->value("code", "");
  EXPECT_EQ(test::zbarDecode(test::halfBlockRows(first->value("terminal", "")), s.dir.path()), code + "\n");
  EXPECT_EQ(code.substr(code.size() - 2), ",9");  // platform DESKTOP, user agent WEB
  EXPECT_EQ(s.status().value("state", ""), "pairing");
  EXPECT_EQ(s.server->connections().size(), 1u) << "one pairing task, one registration connection";

  ASSERT_TRUE(s.phone->scan(code));
  std::vector<json> seen;
  ASSERT_TRUE(st.until("state", "connected", &seen));
  auto pairs = std::count_if(seen.begin(), seen.end(), [](const json& r) { return r.value("type", "") == "pair"; });
  EXPECT_EQ(pairs, 1);
  EXPECT_EQ(seen.front().value("result", ""), "success");
  auto status = s.status();
  EXPECT_EQ(status.value("state", ""), "connected");
  EXPECT_EQ(status.value("me", ""), "15551234567@s.whatsapp.net");
  EXPECT_EQ(status.value("meLid", ""), "123456789012345@lid");
  EXPECT_GT(status.value("phoneSeenAt", int64_t{0}), 0);
  ASSERT_TRUE(s.phone->waitAnswer(0));
  EXPECT_TRUE(s.phone->waitAnswer(0)->confirmed);

  // A restart logs in as the stored device. The records not yet acknowledged are delivered
  // again, the first run's "connected" among them: the new run's records are those after the
  // last one read, and its login follows its own "connecting".
  s.stop();
  size_t before = s.server->connections().size();
  s.start();
  Stream again(s.port, st.last());
  ASSERT_TRUE(again.until("state", "connecting"));
  ASSERT_TRUE(again.until("state", "connected"));
  // The connection that logged in is the newest one with a handshake: under load a reconnect
  // may already have opened another.
  auto conns = s.server->connections();
  ASSERT_GT(conns.size(), before);
  auto loggedIn = std::find_if(conns.rbegin(), conns.rend() - static_cast<std::ptrdiff_t>(before),
                               [](const auto& c) { return c.handshake.has_value(); });
  ASSERT_NE(loggedIn, conns.rend() - static_cast<std::ptrdiff_t>(before));
  EXPECT_FALSE(loggedIn->handshake->registration);
  EXPECT_EQ(loggedIn->handshake->device, 11u);
  EXPECT_EQ(s.status().value("me", ""), "15551234567@s.whatsapp.net");

  // Logout, then a new device.
  EXPECT_EQ(s.call("POST", "/v1/logout").first, 200);
  ASSERT_TRUE(again.until("state", "logged_out"));
  EXPECT_FALSE(s.status().contains("me"));
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  ASSERT_TRUE(s.phone->scan(s.nextCode(again)));
  ASSERT_TRUE(again.until("state", "connected"));
  auto last = s.server->connections().back();
  ASSERT_TRUE(last.handshake);
  EXPECT_EQ(last.handshake->device, 12u);
  EXPECT_EQ(s.status().value("me", ""), "15551234567@s.whatsapp.net");
  s.stop();
}

// Pairing while the chat server turns connections away (503 at the upgrade, a failure that would
// be retried for a paired device): an unpaired device is not reconnected in the background, so
// the request itself fails and says so in the log; the status stays "unpaired" and the next
// request pairs.
TEST(PairRoad, PairingWithoutARouteIsRefusedWithTheReason) {
  Service s;
  s.proc->keepReadingLog();
  Stream st(s.port, 0);
  ASSERT_TRUE(st.until("state", "unpaired"));
  fake::ConnectionScript refused;
  refused.refuseStatus = 503;
  s.server->queueScript(refused);
  auto [code, body] = s.call("POST", "/v1/pair");
  EXPECT_EQ(code, 502);
  EXPECT_EQ(body.value("error", ""), "whatsapp_error") << body.dump();
  EXPECT_EQ(s.status().value("state", ""), "unpaired");
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  auto pairing = s.nextCode(st);
  EXPECT_FALSE(pairing.empty());
  std::vector<json> seen;
  ASSERT_TRUE(s.phone->scan(pairing));
  ASSERT_TRUE(st.until("state", "connected", &seen));
  for (const auto& r : seen) EXPECT_NE(r.value("result", ""), "timeout") << r.dump();
  s.stop();
  bool logged = false;
  for (const auto& line : s.proc->logLines()) {
    EXPECT_EQ(line.find("reconnecting in background"), std::string::npos) << line;
    if (line.find("\"msg\":\"request_failed\"") != std::string::npos && line.find("/v1/pair") != std::string::npos) {
      logged = true;
      EXPECT_NE(line.find("failed to dial whatsapp web websocket"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged) << "the refusal's reason is logged";
}

// Between the pairing's success and the login that follows the server's restart request the
// device is linked: the status names it, and a second "POST /v1/pair" is refused without
// touching the connection, whose held login then completes.
TEST(PairRoad, PairingAgainBeforeTheFirstLoginIsRefused) {
  Service s;
  Stream st(s.port, 0);
  ASSERT_TRUE(st.until("state", "unpaired"));
  s.server->holdLogins();
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  ASSERT_TRUE(s.phone->scan(s.nextCode(st)));
  ASSERT_TRUE(st.until("pair", "success"));
  ASSERT_TRUE(s.server->waitForHeldLogin(15s));
  const size_t connections = s.server->connections().size();

  auto [code, body] = s.call("POST", "/v1/pair");
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body.value("error", ""), "already_paired") << body.dump();
  auto status = s.status();
  EXPECT_EQ(status.value("me", ""), "15551234567@s.whatsapp.net");
  EXPECT_EQ(status.value("meLid", ""), "123456789012345@lid");
  EXPECT_EQ(s.server->connections().size(), connections);
  EXPECT_FALSE(s.server->connections().back().closed) << "the connection waiting for its login was cut";

  s.server->releaseLogins();
  ASSERT_TRUE(st.until("state", "connected"));
  EXPECT_EQ(s.server->connections().size(), connections);
  EXPECT_EQ(s.status().value("me", ""), "15551234567@s.whatsapp.net");
  s.stop();
}

// Paired on one run of the chat server, logging in on the next: the account's LID is the one the
// device stored, so the login keeps it.
TEST(PairRoad, LoginOnANewServerRunKeepsTheStoredLid) {
  Service s;
  Stream st(s.port, 0);
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  ASSERT_TRUE(s.phone->scan(s.nextCode(st)));
  ASSERT_TRUE(st.until("state", "connected"));
  std::string lid = s.status().value("meLid", "");
  ASSERT_FALSE(lid.empty());
  s.stop();

  s.newServer();
  s.start();
  s.proc->keepReadingLog();
  Stream again(s.port, 0);
  ASSERT_TRUE(again.until("state", "connected"));
  EXPECT_EQ(s.status().value("meLid", ""), lid);
  s.stop();
  for (const auto& line : s.proc->logLines()) EXPECT_EQ(line.find("Stored LID doesn't match"), std::string::npos) << line;
}

// A hosted account's phone: the container's HMAC and the account signature both cover the hosted
// prefix. The device pairs, and logs in again after a restart.
TEST(PairRoad, HostedContainerPairsAndLogsInAgain) {
  fake::FakePhoneOptions hosted;
  hosted.hosted = true;
  Service s(hosted);
  Stream st(s.port, 0);
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  ASSERT_TRUE(s.phone->scan(s.nextCode(st)));
  auto answer = s.phone->waitAnswer(0);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->confirmed) << answer->errorCode << " " << answer->errorText << answer->problem;
  ASSERT_TRUE(st.until("pair", "success"));
  ASSERT_TRUE(st.until("state", "connected"));
  s.stop();
  s.start();
  Stream again(s.port, 0);
  ASSERT_TRUE(again.until("state", "connected"));
  EXPECT_EQ(s.status().value("me", ""), "15551234567@s.whatsapp.net");
  s.stop();
}

TEST(PairRoad, HmacMismatchIsAnsweredAndNothingIsStored) {
  Service s;
  s.phone->setFault(fake::PhoneFault::WrongHMAC);
  Stream st(s.port, 0);
  EXPECT_EQ(s.call("POST", "/v1/pair").first, 200);
  ASSERT_TRUE(s.phone->scan(s.nextCode(st)));
  auto answer = s.phone->waitAnswer(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->errorCode, 401);
  EXPECT_EQ(answer->errorText, "hmac-mismatch");
  // The client's PairError and the channel's final "error" item: two records.
  ASSERT_TRUE(st.until("pair", "error"));
  ASSERT_TRUE(st.until("pair", "error"));
  json status;
  for (int i = 0; i < 500 && (status = s.status()).value("state", "") == "pairing"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status.value("state", ""), "unpaired");
  EXPECT_FALSE(status.contains("me"));
  s.stop();
  s.start();
  EXPECT_EQ(s.status().value("state", ""), "unpaired");
  s.stop();
}

}  // namespace
}  // namespace pv::wa
