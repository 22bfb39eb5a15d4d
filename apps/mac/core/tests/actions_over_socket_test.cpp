// Page actions that wait for the bridge agent: handlers interleave on the main actor while the
// control socket's own queue runs on its thread, and socket failures reach the page as its errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "testing/fakeagent/fake_agent.hpp"

namespace postvine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

class Page : public ScriptTarget {
 public:
  std::vector<std::string> scripts;
  std::optional<std::string> currentUrl() const override { return "https://app.test/"; }
  void evaluateScript(const std::string& s) override { scripts.push_back(s); }
};

TEST(ActionsOverSocket, AWaitingHandlerLetsOthersFinishAndFailuresBecomePageErrors) {
  AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
  Log::setSink([](LogLevel, const std::string&, std::string_view) {});
  char tmpl[] = "/tmp/pvact-XXXXXX";
  std::string root = mkdtemp(tmpl);
  FakeAgent agent(root + "/bridge/control.sock");
  agent.script("status", FakeAgent::delayed(FakeAgent::result(R"({"running":true})"), 400ms));
  agent.script("pair.approve", FakeAgent::error("bad_code", "That code didn’t work."));
  agent.start();

  PollLoop main;  // the main actor, run by hand on this thread
  MainActor::set(&main);
  PollLoop queue;
  queue.start();
  ControlSocket socket(root + "/bridge/control.sock", queue, {5s, 500ms, 10s, 65536});

  auto forward = [&](std::string method, std::optional<Duration> timeout) -> ActionHandler {
    return [&socket, method, timeout](Dict args) -> Task<ActionResult> {
      auto r = co_await socket.call(method, std::move(args), timeout);
      if (!r) co_return pv::fail(r.error());
      co_return Any(*r);
    };
  };
  NativeBridge::registerAction("bridge.status", forward("status", std::nullopt));
  NativeBridge::registerAction("pair.approve", forward("pair.approve", std::nullopt));
  NativeBridge::registerAction("slow.silent", forward("silent", 2s));
  agent.script("silent", FakeAgent::silence());
  NativeBridge::registerAction("quick", [](Dict) -> Task<ActionResult> { co_return Any("quick"); });

  auto page = std::make_shared<Page>();
  FrameInfo trusted{true, "https", "app.test", 0};
  for (const char* body : {R"({"action":"bridge.status","id":1})", R"({"action":"quick","id":2})",
                           R"({"action":"pair.approve","id":3,"args":{"code":"x"}})",
                           R"({"action":"slow.silent","id":4})"}) {
    NativeBridge::shared().receive("pv", *parseJson(body), trusted, page);
  }
  ASSERT_TRUE(main.runUntil([&] { return page->scripts.size() == 4; }, 10s));
  auto idOf = [](const std::string& s) { return s.substr(s.find("\"id\":") + 5, 1); };
  // The quick action answers first; the agent's error before its delayed status; the silent call
  // last, by its time-out.
  EXPECT_EQ(idOf(page->scripts[0]), "2");
  EXPECT_EQ(idOf(page->scripts[1]), "3");
  EXPECT_EQ(idOf(page->scripts[2]), "1");
  EXPECT_EQ(idOf(page->scripts[3]), "4");
  EXPECT_NE(page->scripts[1].find(R"("error":{"code":"bad_code","message":"That code didn’t work."})"), std::string::npos);
  EXPECT_NE(page->scripts[2].find(R"("result":{"running":true})"), std::string::npos);
  EXPECT_NE(page->scripts[3].find("\"code\":\"bridge_timeout\""), std::string::npos);
  queue.stop();
  agent.stop();
  std::filesystem::remove_all(root);
  Log::setSink({});
  AppConfig::useForTesting({});
}

}  // namespace
}  // namespace postvine
