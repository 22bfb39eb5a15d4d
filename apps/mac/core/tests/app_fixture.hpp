// A page, a fake bridge agent on a real socket and the main actor run by hand on the test's
// thread: what the action tests of the setup road share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/fakes/menu_bar.hpp"
#include "testing/fakeagent/fake_agent.hpp"

namespace postvine {

// One delivery script taken apart: "reply" or "event" and its JSON value.
struct Delivered {
  std::string kind;
  // Empty when the text between the parentheses is not valid JSON.
  Any value;
};
// Expects a script of the exact form prefix, kind, "(", JSON, ");". The 3 taken off the length
// covers "(", ")" and ";": for "reply({});" after a prefix of P characters, `open` is P+5 and the
// size P+10, which leaves the 2 characters "{}".
inline Delivered delivered(const std::string& script) {
  static const std::string prefix = "window.__pvNative && window.__pvNative.";
  size_t open = script.find('(', prefix.size());
  auto json = parseJson(std::string_view(script).substr(open + 1, script.size() - open - 3));
  return {script.substr(prefix.size(), open - prefix.size()), json ? *json : Any()};
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same origin as the page's URL and the frame used in `post`; if they differed, requests
    // and replies would be dropped as untrusted.
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    Log::setSink([this](LogLevel, const std::string& cat, std::string_view m) {
      // Log lines may come from the queue's thread as well as from the test's, so appending takes
      // the lock.
      std::lock_guard lk(logMu);
      logs.push_back(cat + ": " + std::string(m));
    });
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/pvsetup-XXXXXX";
    root = mkdtemp(tmpl);
    socketPath = root + "/bridge/control.sock";
    // Created but not started: a test that wants the agent to answer calls `start` itself, after
    // scripting it if need be.
    agent = std::make_unique<testing::FakeAgent>(socketPath);
    MainActor::set(&main);
    queue.start();
    socket = std::make_unique<ControlSocket>(socketPath, queue,
                                             ControlSocket::Settings{std::chrono::seconds(5), std::chrono::milliseconds(20),
                                                                     std::chrono::milliseconds(100), 65536});
    // Kept under the test's own directory, so no setting carries over from one test to the next.
    defaults = std::make_unique<UserDefaults>(std::filesystem::path(root) / "defaults.json");
    page = std::make_shared<fakes::RecordingPage>();
    page->url = "https://app.test/";
    NativeBridge::shared().attach(page);
  }
  void TearDown() override {
    // The socket works on the queue, so it goes before the queue stops; the directory goes last,
    // once nothing uses the socket path in it.
    socket.reset();
    queue.stop();
    agent->stop();
    std::filesystem::remove_all(root);
    // The sink captures `this` and must not outlive the fixture.
    Log::setSink({});
    AppConfig::useForTesting({});
  }

  // Only hands the request over; `reply` and `outcome` run the main actor. A failed parse ends
  // this method but not the calling test.
  void post(const std::string& action, const std::string& id, const std::string& argsJson = "{}") {
    auto args = parseJson(argsJson);
    ASSERT_TRUE(args) << argsJson;
    Dict body{{"action", action}, {"id", id}, {"args", *args}};
    NativeBridge::shared().receive("pv", Any(body), FrameInfo{true, "https", "app.test", 0}, page);
  }
  // The reply to `id`, once it came (running the main actor meanwhile); none after `limit`.
  std::optional<Dict> reply(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<Dict> found;
    main.runUntil(
        [&] {
          for (auto& s : page->scripts) {
            auto d = delivered(s);
            const Dict* v = d.value.get<Dict>();
            // The search goes on after a match, so the latest of several replies to one id wins. A
            // reply already present ends the wait at once.
            if (d.kind == "reply" && v && argString(*v, "id") == id) found = *v;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  // The ("code", "message") pair of a failed reply; ("ok", "") for a success.
  std::pair<std::string, std::string> outcome(const std::string& id) {
    auto r = reply(id);
    // A time-out gets a code of its own, so it shows up as an ordinary mismatch in the caller's
    // comparison.
    if (!r) return {"no reply", ""};
    if (argBool(*r, "ok").value_or(false)) return {"ok", ""};
    const Dict& e = *r->at("error").get<Dict>();
    return {*argString(e, "code"), *argString(e, "message")};
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& s : page->scripts)
      if (delivered(s).kind == "event") out.push_back(s);
    return out;
  }
  std::vector<testing::FakeAgent::Request> requestsFor(const std::string& method) const {
    std::vector<testing::FakeAgent::Request> out;
    for (auto& r : agent->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  std::string root, socketPath;
  std::unique_ptr<testing::FakeAgent> agent;
  // Has no thread: its jobs run only while a test runs the loop, unlike `queue`, which is started
  // in SetUp.
  PollLoop main;
  PollLoop queue;
  std::unique_ptr<ControlSocket> socket;
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<fakes::RecordingPage> page;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace postvine
