// The check against a real HTTPS server: what reaches the page for each way the feed can fail,
// certificate checks, and the single flight of concurrent checks.
#include "apps/mac/update/feed_check.hpp"

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/update/tests/update_fixture.hpp"

#include <thread>

namespace postvine::update {
namespace {

using postvine::testing::Route;

// Gives the tests a feed builder and an error reader. The tests sign the exact text that `doc`
// returns, so one changed byte makes the signature wrong.
class FeedCheckTest : public testing::UpdateFixture {
 protected:
  // `extra` goes in verbatim just before the closing brace, so it must be empty or start with a
  // comma, as in `,"rollbackFrom":["1.x"]`.
  std::string doc(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(","url":"https://updates.test/a.zip","signature":"c2ln")" + extra + "}";
  }
  // An error that carries no NativeError yields its message in place of a code, so a failed
  // comparison prints what went wrong.
  std::string code(const pv::Error& e) {
    const NativeError* n = pv::as<NativeError>(e);
    return n ? n->code : "(no code: " + e.message() + ")";
  }
};

// Each case breaks one thing. The 404 and 500 answers still carry a valid feed and signature, so
// only the status can fail them; the bad rollback version is correctly signed, so only its content
// can.
TEST_F(FeedCheckTest, FailuresReachThePageAsCodes) {
  const std::string good = doc("1.5");
  const std::string sig = signer.signBase64(good);
  struct Case {
    const char* name;
    Route feed;
    std::optional<Route> sig;
    std::string code;
  } cases[] = {
      {"feed 404", {404, good}, Route{200, sig}, "offline"},
      {"feed 500", {500, good}, Route{200, sig}, "offline"},
      {"no .sig", {200, good}, std::nullopt, "offline"},
      {"wrong signature", {200, good}, Route{200, signer.signBase64(good + " ")}, "bad_feed"},
      {"line break in base64", {200, good}, Route{200, sig.substr(0, 30) + "\n" + sig.substr(30)}, "bad_feed"},
      {"bad rollback version", {200, doc("1.5", R"(,"rollbackFrom":["1.x"])")},
       Route{200, signer.signBase64(doc("1.5", R"(,"rollbackFrom":["1.x"])"))}, "bad_feed"},
  };
  HttpClient http = client();
  for (const auto& c : cases) {
    server->set("/feed.json", c.feed);
    // The server is shared by the whole loop, so a missing signature is set as a 404; otherwise
    // the route of the case before would still answer.
    server->set("/feed.json.sig", c.sig.value_or(Route{404, ""}));
    FeedCheck check(http, server->url("/feed.json"), signer.publicKey(), "1.4", {});
    auto r = check.check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(code(r.error()), c.code) << c.name;
  }
}

// A skipped version is not reported as the latest either: with 1.4 running and 1.5 skipped,
// `latest` is 1.4.
TEST_F(FeedCheckTest, DecisionAndLatest) {
  struct Case {
    std::string current, offered;
    std::set<std::string> skipped;
    Decision decision;
    std::string latest;
  } cases[] = {
      {"1.4", "1.5", {}, Decision::upgrade, "1.5"},
      {"1.4", "1.5", {"1.5"}, Decision::none, "1.4"},
      {"1.5", "1.5", {}, Decision::none, "1.5"},
  };
  HttpClient http = client();
  for (const auto& c : cases) {
    const std::string d = doc(c.offered);
    server->set("/feed.json", {200, d});
    // A newline after the signature is accepted, unlike the break inside the base64 that gives
    // "bad_feed" above.
    server->set("/feed.json.sig", {200, signer.signBase64(d) + "\n"});
    FeedCheck check(http, server->url("/feed.json"), signer.publicKey(), c.current, [&] { return c.skipped; });
    auto r = check.check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->decision, c.decision) << c.current << " vs " << c.offered;
    EXPECT_EQ(r->latest, c.latest);
  }
}

TEST_F(FeedCheckTest, CertificateIsVerified) {
  const std::string d = doc("1.5");
  server->set("/feed.json", {200, d});
  server->set("/feed.json.sig", {200, signer.signBase64(d)});
  HttpClient systemStore(settings);  // does not trust the test CA
  FeedCheck check(systemStore, server->url("/feed.json"), signer.publicKey(), "1.4", {});
  auto r = check.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), "offline");
  EXPECT_EQ(server->requests(), 0);  // refused in the handshake, before any request
}

TEST_F(FeedCheckTest, ProbeCountsAnyAnswerAsOnline) {
  HttpClient http = client();
  EXPECT_TRUE(http.probe(server->url("/")));  // 404 is still an answer
  EXPECT_EQ(server->requests("/"), 1);
  EXPECT_FALSE(http.probe("https://127.0.0.1:1/"));  // nothing listens on port 1
}

TEST_F(FeedCheckTest, ConcurrentChecksShareOneFlight) {
  const std::string d = doc("1.5");
  // The held feed answer keeps the first flight open until `release()`, leaving time for the
  // second caller to join it.
  server->set("/feed.json", {200, d, /*held=*/true});
  server->set("/feed.json.sig", {200, signer.signBase64(d)});
  HttpClient http = client();
  FeedCheck check(http, server->url("/feed.json"), signer.publicKey(), "1.4", {});
  pv::Result<CheckOutcome> first, second;
  std::thread a([&] { first = check.check(); });
  server->awaitRequests(1);  // the first check holds the flight
  std::thread b([&] { second = check.check(); });
  while (check.callers() < 2) std::this_thread::yield();
  // Release only once both callers are counted. Earlier, the first flight could end before the
  // second check began, which would then fetch for itself and make four requests instead of two.
  server->release();
  // Both threads write their results by reference, so they are joined before `first` and `second`
  // are read.
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->latest, "1.5");
  EXPECT_EQ(second->latest, "1.5");
  EXPECT_EQ(server->requests(), 2);  // the feed and its signature, once

  auto third = check.check();  // after the flight ends, a new check fetches again
  ASSERT_TRUE(third);
  EXPECT_EQ(server->requests(), 4);
}

}  // namespace
}  // namespace postvine::update
