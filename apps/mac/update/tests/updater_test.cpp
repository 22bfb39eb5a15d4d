// The updater on a hand-run main loop against the HTTPS server: a check that finds a newer version
// downloads and stages it, announcing each state once; a check while downloading or ready answers
// at once; an unusable archive address leaves the state alone while "latest" shows the version.
#include "apps/mac/update/updater.hpp"

#include "apps/mac/core/native_error.hpp"
#include "apps/mac/update/tests/updater_fixture.hpp"

#include <algorithm>
#include <fstream>

namespace postvine::update {
namespace {

using postvine::testing::Route;

using UpdaterTest = testing::UpdaterFixture;

TEST_F(UpdaterTest, NewerVersionIsDownloadedAndStaged) {
  serveFeed("1.5", server->url("/a.zip"), packApp("1.5"));
  auto u = make();
  auto r = runCheck(*u);
  EXPECT_EQ(field(r, "state"), "downloading");
  EXPECT_EQ(field(r, "latest"), "1.5");
  ASSERT_TRUE(loop.runUntil([&] { return u->state() != State::downloading; }, std::chrono::seconds(20)));
  EXPECT_EQ(u->state(), State::ready);
  ASSERT_TRUE(u->stagedApp());
  EXPECT_TRUE(std::filesystem::exists(*u->stagedApp() / "Info.plist"));
  const int requests = server->requests();
  EXPECT_EQ(field(runCheck(*u), "state"), "ready");  // nothing fetched while an update waits
  EXPECT_EQ(server->requests(), requests);
  EXPECT_EQ(announced, (std::vector<std::string>{"downloading", "ready"}));
}

TEST_F(UpdaterTest, RefusedArchiveReturnsToUpToDate) {
  const std::string zip = packApp("1.5");
  serveFeed("1.5", server->url("/a.zip"), zip);
  server->set("/a.zip", {200, zip + "tampered"});
  auto u = make();
  (void)runCheck(*u);
  ASSERT_TRUE(loop.runUntil([&] { return u->state() == State::upToDate && announced.size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(announced, (std::vector<std::string>{"downloading", "upToDate"}));
  EXPECT_TRUE(workFolders().empty());
  EXPECT_EQ(field(ActionResult(Any(u->info())), "latest"), "1.5");  // the page still sees what was found
}

TEST_F(UpdaterTest, PlainHttpArchiveStartsNoDownload) {
  serveFeed("1.5", "http://127.0.0.1:1/a.zip", packApp("1.5"));
  auto u = make();
  auto r = runCheck(*u);
  EXPECT_EQ(field(r, "state"), "upToDate");
  EXPECT_EQ(field(r, "latest"), "1.5");
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(server->requests("/a.zip"), 0);
}

// The health watch left 1.4 and skipped it; a feed that still sends 1.5 back to 1.4 must not
// download it again (each check would reinstall the version the watch just rolled back from).
TEST_F(UpdaterTest, FeedRollbackToASkippedVersionIsNotTaken) {
  ASSERT_TRUE(defaults->set("PVUpdateSkipped", List{"1.4"}));
  auto c = config();
  c.current = "1.5";
  auto u = make(std::move(c));
  serveFeed("1.4", server->url("/a.zip"), packApp("1.4"), R"(,"rollbackFrom":["1.5"])");
  auto r = runCheck(*u);
  EXPECT_EQ(field(r, "state"), "upToDate");
  EXPECT_EQ(field(r, "latest"), "1.5");
  loop.runUntilIdle();
  EXPECT_EQ(server->requests("/a.zip"), 0);
  EXPECT_TRUE(announced.empty());
}

// The last launch's swap of 1.5 failed (this is still 1.4): a check that finds 1.5 again must not
// download it and relaunch into the same failure; the page sees why; a later version is taken.
TEST_F(UpdaterTest, VersionThatFailedToInstallIsNotRetriedInThisLaunch) {
  ASSERT_TRUE(defaults->set("PVUpdateHealthCheck", Dict{{"from", "1.4"}, {"to", "1.5"}}));
  auto u = make();
  u->afterLaunch({"p", "--quiet"});
  serveFeed("1.5", server->url("/a.zip"), packApp("1.5"));
  auto r = runCheck(*u);
  EXPECT_EQ(field(r, "state"), "upToDate");
  EXPECT_EQ(field(r, "installFailed"), "1.5");
  loop.runUntilIdle();
  EXPECT_EQ(server->requests("/a.zip"), 0);
  serveFeed("1.6", server->url("/a.zip"), packApp("1.6"));
  EXPECT_EQ(field(runCheck(*u), "state"), "downloading");
}

// The Updater is destroyed while its check waits for the feed and a second caller waits for that
// check: both resume into nothing of it, end with an error, and the found version is not
// downloaded.
TEST_F(UpdaterTest, CheckOutlivedByItsUpdaterEndsWithoutIt) {
  serveFeed("1.5", server->url("/a.zip"), packApp("1.5"));
  auto u = make();
  std::optional<ActionResult> first, joined;
  spawn<ActionResult>(
      loop, [&] { return u->check(); }, [&](ActionResult r) { first = std::move(r); });
  spawn<ActionResult>(
      loop, [&] { return u->check(); }, [&](ActionResult r) { joined = std::move(r); });
  loop.runUntilIdle();  // the first is on the network, the second waits for it
  ASSERT_FALSE(first || joined);
  u.reset();  // joins the fetch, whose resumption is queued
  ASSERT_TRUE(loop.runUntil([&] { return first && joined; }, std::chrono::seconds(20)));
  EXPECT_EQ(field(*first, "state"), "error: the updater has stopped");
  EXPECT_EQ(field(*joined, "state"), "error: the updater has stopped");
  loop.runUntilIdle();
  EXPECT_EQ(server->requests("/a.zip"), 0);
  EXPECT_TRUE(workFolders().empty());
}

// At quit the main loop runs no more: the Updater is destroyed while its check waits for the feed
// and a second caller waits for that check, and the loop goes after it with the check's
// resumption still queued. Both end from the destructor, with the same error, leaving nothing of
// their frames (which ASan would report) and nothing for the dropped job to touch.
TEST_F(UpdaterTest, CheckOutlivedByItsUpdaterAndItsLoopEndsInTheDestructor) {
  serveFeed("1.5", server->url("/a.zip"), packApp("1.5"));
  std::optional<ActionResult> first, joined;
  {
    PollLoop quitting{clock};
    auto u = std::make_unique<Updater>(config(), quitting);
    spawn<ActionResult>(
        quitting, [&] { return u->check(); }, [&](ActionResult r) { first = std::move(r); });
    spawn<ActionResult>(
        quitting, [&] { return u->check(); }, [&](ActionResult r) { joined = std::move(r); });
    quitting.runUntilIdle();
    ASSERT_FALSE(first || joined);
    u.reset();
    EXPECT_EQ(field(first.value_or(pv::fail("no answer")), "state"), "error: the updater has stopped");
    EXPECT_EQ(field(joined.value_or(pv::fail("no answer")), "state"), "error: the updater has stopped");
  }
  EXPECT_EQ(server->requests("/a.zip"), 0);
  EXPECT_TRUE(workFolders().empty());
}

// Quitting while an archive drips in: the destructor stops the download instead of reading the
// rest, and the partial file is gone when it returns. The server sees the connection closed
// before the body's end, which it would have reached only after eight seconds.
TEST_F(UpdaterTest, DestroyingStopsTheDownloadAndRemovesItsFile) {
  const std::string archive(160 * 1024, 'z');  // 2 KiB every 100 ms
  serveFeed("1.5", server->url("/a.zip"), archive);
  postvine::testing::Route drip{200, archive};
  drip.dripBytes = 2048;
  drip.dripEveryMs = 100;
  server->set("/a.zip", drip);
  auto u = make();
  EXPECT_EQ(field(runCheck(*u), "state"), "downloading");
  auto partial = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(env.downloadDir)) files.push_back(e.path());
    return files;
  };
  ASSERT_TRUE(loop.runUntil(
      [&] {
        auto f = partial();
        std::error_code ec;
        return f.size() == 1 && std::filesystem::file_size(f[0], ec) > 0 && !ec;
      },
      std::chrono::seconds(20)));
  u.reset();
  EXPECT_TRUE(partial().empty());
  EXPECT_TRUE(server->awaitCutShort("/a.zip", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(workFolders().empty());
}

// A number field of /proc/self/status ("Threads").
long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Every check runs on a worker thread. One that has ended is joined at the next start, so checks
// in a row hold at most a couple of threads and their stacks; a burst of checks at once shares the
// one in flight: one thread, one pair of requests.
TEST_F(UpdaterTest, ChecksHoldBoundedThreads) {
  const std::string d = R"({"version":"1.4","url":"https://x/a.zip","signature":"c2ln"})";
  server->set("/feed.json", {200, d});
  server->set("/feed.json.sig", {200, signer.signBase64(d)});
  auto u = make();
  // The address space these threads' stacks keep cannot be told apart here from the feed server's,
  // which keeps a thread per connection until it stops: the count of unjoined threads is measured.
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(field(runCheck(*u), "state"), "upToDate");
    most = std::max(most, u->workerThreads());
  }
  EXPECT_LE(most, 2u);

  const int requests = server->requests();
  const long threadsBefore = procStatus("Threads");
  std::vector<std::optional<ActionResult>> answers(300);
  for (auto& a : answers) spawn<ActionResult>(loop, [&] { return u->check(); }, [&a](ActionResult r) { a = std::move(r); });
  long threadsMost = 0;
  most = 0;
  ASSERT_TRUE(loop.runUntil(
      [&] {
        most = std::max(most, u->workerThreads());
        threadsMost = std::max(threadsMost, procStatus("Threads"));
        return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
      },
      std::chrono::seconds(20)));
  EXPECT_LE(most, 2u);
  EXPECT_LE(threadsMost - threadsBefore, 2);
  EXPECT_EQ(server->requests() - requests, 2);
  for (const auto& a : answers) EXPECT_EQ(field(*a, "state"), "upToDate");
}

TEST_F(UpdaterTest, WithoutKeyUpdatesAreOff) {
  auto u = make(false);
  EXPECT_FALSE(u->enabled());
  auto r = runCheck(*u);
  ASSERT_FALSE(r);
  ASSERT_TRUE(pv::as<NativeError>(r.error()));
  EXPECT_EQ(pv::as<NativeError>(r.error())->code, "updates_off");
  EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace postvine::update

namespace postvine::update {
namespace {

// Background checks on virtual time: the first 10 s after start, then every six hours.
TEST_F(UpdaterTest, StartSchedulesChecks) {
  PollLoop& timed = loop;
  const std::string d = R"({"version":"1.4","url":"https://x/a.zip","signature":"c2ln"})";
  server->set("/feed.json", {200, d});
  server->set("/feed.json.sig", {200, signer.signBase64(d)});
  std::filesystem::create_directories(env.stagingDir / "OLD");
  auto made = make();
  Updater& u = *made;
  u.start();
  EXPECT_FALSE(std::filesystem::exists(env.stagingDir));
  clock.advance(std::chrono::milliseconds(9'999));
  timed.runUntilIdle();
  EXPECT_EQ(server->requests(), 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(timed.runUntil([&] { return u.completedChecks() == 1; }, std::chrono::seconds(20)));
  clock.advance(std::chrono::hours(6) - std::chrono::seconds(10) - std::chrono::milliseconds(1));
  timed.runUntilIdle();
  EXPECT_EQ(u.completedChecks(), 1);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(timed.runUntil([&] { return u.completedChecks() == 2; }, std::chrono::seconds(20)));
  clock.advance(std::chrono::hours(6));
  ASSERT_TRUE(timed.runUntil([&] { return u.completedChecks() == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(server->requests(), 6);  // the feed and its signature per check
}

// The staging folder is still cleared: what a rollback or an earlier build left there is not
// left to grow.
TEST_F(UpdaterTest, StartWithoutKeyChecksNothing) {
  PollLoop& timed = loop;
  std::filesystem::create_directories(env.stagingDir / "WORK");
  auto made = make(false);
  Updater& u = *made;
  u.start();
  clock.advance(std::chrono::hours(7));
  timed.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(env.stagingDir));
  EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace postvine::update
