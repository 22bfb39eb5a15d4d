// An Updater on a hand-run main loop with virtual time, against the HTTPS feed server; the swap it
// would start and the quit it would ask for are recorded instead of done.
#pragma once

#include "apps/mac/update/tests/update_fixture.hpp"
#include "apps/mac/update/updater.hpp"

namespace postvine::update::testing {

// Tests take config(), change what they need and pass it to make(); the Updater then acts on the
// members below, which the test reads back. Nothing happens on the loop until a test runs it.
class UpdaterFixture : public UpdateFixture {
 protected:
  // The result holds pointers to the fixture's clock and defaults and lambdas that capture the
  // fixture, so an Updater made from it must be destroyed before the fixture is.
  UpdaterConfig config(bool withKey = true) {
    UpdaterConfig c;
    c.feedURL = server->url("/feed.json");
    if (withKey) c.publicKey = signer.publicKey();
    c.current = "1.4";
    c.testCAPEM = ca.caCertPEM;
    c.staging = env;
    c.defaults = defaults.get();
    c.previousAppDir = root / "previous";
    c.runningBundle = root / "Applications" / "Postvine.app";
    c.clock = &clock;
    // Wall time moves only with the virtual clock: advancing it by six hours puts this exactly six
    // hours past wallAtStart, however long the test really took.
    c.wallClock = [this] { return wallAtStart + (clock.now() - clockAtStart); };
    c.startSwap = [this](const SwapRequest& r) -> pv::Result<pid_t> {
      // Recorded before the failure switch is looked at, so swaps also counts attempts that were
      // made to fail.
      swaps.push_back(r);
      if (swapFails) return pv::fail("no shell");
      return pid_t{4242};
    };
    c.terminate = [this] { ++terminated; };
    c.announce = [this](const Dict& info) { announced.push_back(*info.at("state").get<std::string>()); };
    return c;
  }
  std::unique_ptr<Updater> make(UpdaterConfig c) { return std::make_unique<Updater>(std::move(c), loop); }
  std::unique_ptr<Updater> make(bool withKey = true) { return make(config(withKey)); }

  // Two signatures are made with the same key: one over the archive's bytes, placed inside the
  // feed, and one over the finished feed text, served beside it. Any change to the feed must
  // therefore come before the second signing. The extra text goes in just before the closing brace
  // and needs its own leading comma, as in ,"rollbackFrom":["1.5"].
  void serveFeed(const std::string& version, const std::string& url, const std::string& archive,
                 const std::string& extra = "") {
    const std::string d = R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" +
                          signer.signBase64(archive) + "\"" + extra + "}";
    server->set("/feed.json", {200, d});
    server->set("/feed.json.sig", {200, signer.signBase64(d)});
    server->set("/a.zip", {200, archive});
  }
  ActionResult runCheck(Updater& u) {
    std::optional<ActionResult> out;
    // The check only progresses while the loop is run, so the answer is collected by turning the
    // loop until the callback has filled it. A check that does not finish in time yields the error
    // "no answer" as well as a test failure.
    spawn<ActionResult>(loop, [&] { return u.check(); }, [&](ActionResult r) { out = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return out.has_value(); }, std::chrono::seconds(20)));
    return out.value_or(pv::fail("no answer"));
  }
  // Checks against a feed offering 1.5 and waits until the download has ended.
  void stage(Updater& u, const std::string& extra = "") {
    serveFeed("1.5", server->url("/a.zip"), packApp("1.5"), extra);
    (void)runCheck(u);
    // Waits for the end of the download, not for its success: a refused archive ends the wait too.
    // A failed ASSERT returns from this function only, so the caller should still look at the
    // state.
    ASSERT_TRUE(loop.runUntil([&] { return u.state() != State::downloading; }, std::chrono::seconds(20)));
  }
  static std::string field(const ActionResult& r, const char* key) {
    // Folds every outcome into one string so that tests can compare directly: a failure becomes
    // "error: " and its message, whatever key was asked for. A missing key or a value that is not
    // a string becomes "?".
    if (!r) return "error: " + r.error().message();
    const Dict* d = r->get<Dict>();
    const std::string* s = d && d->count(key) ? d->at(key).get<std::string>() : nullptr;
    return s ? *s : "?";
  }
  // A bundle folder with Info.plist (this version) and an executable "Postvine".
  static void makeBundle(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir);
    std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                      << "<key>CFBundleIdentifier</key><string>app.tolvex.postvine</string>"
                                      << "<key>CFBundleShortVersionString</key><string>" << version
                                      << "</string></dict></plist>\n";
    std::ofstream(dir / "Postvine") << "#!/bin/sh\n";
    ::chmod((dir / "Postvine").c_str(), 0755);
  }
  // Reads the stored list afresh on each call. An absent value or one that is not a list gives an
  // empty set, and the set hides order and repeats.
  std::set<std::string> skippedNow() {
    std::set<std::string> out;
    auto v = defaults->value("PVUpdateSkipped");
    if (const List* l = v ? v->get<List>() : nullptr)
      for (const auto& e : *l) out.insert(*e.get<std::string>());
    return out;
  }

  // Declaration order matters from here on: members are initialized in this order, and both
  // clockAtStart and loop need a clock that already exists. Destruction runs the other way, so the
  // loop goes before its clock.
  ManualClock clock;
  const TimePoint clockAtStart = clock.now();
  const std::chrono::system_clock::time_point wallAtStart = std::chrono::system_clock::now();
  PollLoop loop{clock};
  std::vector<std::string> announced;
  std::vector<SwapRequest> swaps;
  bool swapFails = false;
  int terminated = 0;
};

}  // namespace postvine::update::testing
