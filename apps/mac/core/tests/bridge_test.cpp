// The page bridge: message validation and silent drops, trust, error mapping, the delivery scripts.
#include <gtest/gtest.h>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/control_protocol.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"

namespace postvine {
namespace {

// Feeds JSON messages to the shared native bridge and compares the exact scripts that a recording
// view is given in return. There is no socket or second thread: handlers and deliveries run as
// jobs on a loop the test drives. `post` delivers a message and drains that loop, so its replies
// can be read straight afterwards; tests about what happens in between call `receive` themselves
// and run the loop later. The error mapping and the event script are checked directly, without a
// view.
class RecordingView : public ScriptTarget {
 public:
  std::optional<std::string> url = "https://app.test/";
  std::vector<std::string> scripts;
  std::optional<std::string> currentUrl() const override { return url; }
  void evaluateScript(const std::string& s) override { scripts.push_back(s); }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    MainActor::set(&loop);
    Log::setSink([this](LogLevel, const std::string& cat, std::string_view m) { logs.push_back(cat + ": " + std::string(m)); });
    view = std::make_shared<RecordingView>();
    // Returns its arguments, so the reply shows what the handler was really given.
    NativeBridge::registerAction("test.echo", [](Dict args) -> Task<ActionResult> { co_return Any(args); });
    NativeBridge::registerAction("test.none", [](Dict) -> Task<ActionResult> { co_return Any(); });
  }
  void TearDown() override {
    Log::setSink({});
    AppConfig::useForTesting({});
  }
  // The default frame is a trusted one: the main frame of the configured origin, with port 0 for
  // the scheme's default.
  void post(const std::string& json, FrameInfo frame = {true, "https", "app.test", 0}) {
    auto body = parseJson(json);
    ASSERT_TRUE(body) << json;
    NativeBridge::shared().receive("pv", *body, frame, view);
    loop.runUntilIdle();
  }
  ManualClock clock;
  // Takes the clock above, which must therefore be constructed first.
  PollLoop loop{clock};
  std::shared_ptr<RecordingView> view;
  std::vector<std::string> logs;
};

TEST_F(BridgeTest, RepliesKeepTheIdAsSent) {
  post(R"({"action":"test.echo","id":7,"args":{"a":1}})");
  // Without "args" the handler gets an empty object, hence the empty result.
  post(R"({"action":"test.echo","id":"7"})");
  // An "args" that is no object does not cost the request its reply, and an empty result is sent
  // as null.
  post(R"({"action":"test.none","id":1.5,"args":[1,2]})");
  ASSERT_EQ(view->scripts.size(), 3u);
  EXPECT_EQ(view->scripts[0], R"(window.__pvNative && window.__pvNative.reply({"id":7,"ok":true,"result":{"a":1}});)");
  EXPECT_EQ(view->scripts[1], R"(window.__pvNative && window.__pvNative.reply({"id":"7","ok":true,"result":{}});)");
  EXPECT_EQ(view->scripts[2], R"(window.__pvNative && window.__pvNative.reply({"id":1.5,"ok":true,"result":null});)");
}

TEST_F(BridgeTest, MalformedRequestsAreDroppedSilently) {
  // An id must be a number or a string: null, true and an object are refused, just like a missing
  // one. Without a usable id there is nothing to address a reply to.
  for (const char* body : {R"([1])", R"("text")", R"({"id":1})", R"({"action":5,"id":1})", R"({"action":"test.echo"})",
                           R"({"action":"test.echo","id":null})", R"({"action":"test.echo","id":true})",
                           R"({"action":"test.echo","id":{}})"}) {
    post(body);
  }
  EXPECT_TRUE(view->scripts.empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(BridgeTest, UntrustedFramesAreDroppedAndLoggedOnce) {
  const FrameInfo frames[] = {
      {false, "https", "app.test", 0},   // an iframe of the app origin
      {true, "https", "evil.test", 0},   // another origin's main frame
      {true, "https", "app.test", 8443},  // the app host on another port
      {true, "http", "app.test", 0},
  };
  for (const auto& f : frames) post(R"({"action":"test.echo","id":1})", f);
  EXPECT_TRUE(view->scripts.empty());
  // Exactly one line for each of the four dropped messages.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], "app: native message dropped: untrusted frame");
  // Host names compare without regard to case, and 443 equals the default port of https, so this
  // frame is trusted.
  post(R"({"action":"test.echo","id":1})", {true, "https", "APP.test", 443});
  EXPECT_EQ(view->scripts.size(), 1u);
}

TEST_F(BridgeTest, UnknownActionAnswersAtOnce) {
  post(R"({"action":"nope","id":3})");
  ASSERT_EQ(view->scripts.size(), 1u);
  EXPECT_EQ(view->scripts[0],
            "window.__pvNative && window.__pvNative.reply({\"error\":{\"code\":\"unknown_action\",\"message\":"
            "\"This version of the app doesn\u2019t do nope\"},\"id\":3,\"ok\":false});");
}

TEST_F(BridgeTest, ReplyIsDroppedWhenTheViewLeftTheAppOrigin) {
  NativeBridge::registerAction("test.wait", [this](Dict) -> Task<ActionResult> {
    // Suspends the handler until the loop's next job, which keeps the reply outstanding while the
    // view's address changes.
    co_await ResumeOn{loop};
    co_return Any(true);
  });
  auto body = parseJson(R"({"action":"test.wait","id":1})");
  // Not `post`, which would drain the loop and deliver the reply before the address changes below.
  // The frame is trusted on arrival, so it is the second check, at delivery, that drops the reply.
  NativeBridge::shared().receive("pv", *body, {true, "https", "app.test", 0}, view);
  view->url = "https://elsewhere.test/";
  loop.runUntilIdle();
  EXPECT_TRUE(view->scripts.empty());
}

TEST(PageError, MapsInOrder) {
  struct Case {
    pv::Error err;
    std::string code, message;
  } cases[] = {
      {NativeError{"bad_args", "count"}.error(), "bad_args", "count"},
      {ControlFailure::make(ControlFailure::Kind::timedOut), "bridge_timeout", "The bridge didn\u2019t answer in time."},
      {ControlFailure::make(ControlFailure::Kind::notRunning), "bridge_not_running", "The bridge isn\u2019t running."},
      {ControlFailure::make(ControlFailure::Kind::disconnected), "bridge_disconnected", "The bridge restarted. Try again."},
      {ControlFailure::make(ControlFailure::Kind::badReply), "bridge_bad_reply", "The bridge sent something unexpected."},
      {ControlFailure::remote("busy", "Busy now."), "busy", "Busy now."},
      {pv::Error::withPayload("x", CodedError{"setup_failed", "Setup failed."}), "setup_failed", "Setup failed."},
      {pv::Error::make("boom"), "failed", "Something went wrong. Try again."},
      // The first match wins even when wrapped: a native error inside a wrapper still counts.
      {pv::Error::wrap("outer", {NativeError{"x", "y"}.error()}), "x", "y"},
  };
  std::vector<std::string> logs;
  Log::setSink([&](LogLevel, const std::string&, std::string_view m) { logs.emplace_back(m); });
  for (const auto& c : cases) {
    auto e = pageError(c.err, "act");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
  Log::setSink({});
  // Of the nine errors only "boom" has no mapping of its own and gets the general message. It
  // alone is logged, by the action's name and without the error's text.
  EXPECT_EQ(logs, std::vector<std::string>{"native action failed: act"});
}

TEST(EventScript, IsExact) {
  // Members come out in key order, so "data" precedes "type" whatever order they were set in.
  EXPECT_EQ(eventScript("counts", jsonSafe(Dict{{"n", 2}})),
            R"(window.__pvNative && window.__pvNative.event({"data":{"n":2},"type":"counts"});)");
}

TEST_F(BridgeTest, EmitReachesOnlyAttachedViewsOnTheAppOrigin) {
  auto other = std::make_shared<RecordingView>();
  other->url = "https://error.page/";
  NativeBridge::shared().attach(view);
  NativeBridge::shared().attach(other);
  {
    // The test's own reference ends with this block, so the event is sent after an attached view
    // has been let go.
    auto released = std::make_shared<RecordingView>();
    NativeBridge::shared().attach(released);
  }
  // The division gives infinity, which JSON cannot express; it reaches the page as null.
  NativeBridge::emit("counts", Dict{{"v", Any(1.0 / 0.0)}});
  EXPECT_TRUE(view->scripts.empty());  // delivered on the main actor, not on the caller's thread
  loop.runUntilIdle();
  EXPECT_EQ(view->scripts, std::vector<std::string>{R"(window.__pvNative && window.__pvNative.event({"data":{"v":null},"type":"counts"});)"});
  EXPECT_TRUE(other->scripts.empty());
}

TEST_F(BridgeTest, HandlersInterleaveAtSuspensionPoints) {
  std::vector<std::string> order;
  NativeBridge::registerAction("slow", [&](Dict) -> Task<ActionResult> {
    order.push_back("slow start");
    // Each hop queues the rest of the handler behind jobs already waiting. "fast" is queued by
    // then, so it runs before the first resumption, and "slow end" comes after the second.
    co_await ResumeOn{loop};
    co_await ResumeOn{loop};
    order.push_back("slow end");
    co_return Any("s");
  });
  NativeBridge::registerAction("fast", [&](Dict) -> Task<ActionResult> {
    order.push_back("fast");
    co_return Any("f");
  });
  auto slow = parseJson(R"({"action":"slow","id":1})"), fast = parseJson(R"({"action":"fast","id":2})");
  // Both messages are handed over before the loop runs, so neither handler has a head start beyond
  // its place in the queue.
  NativeBridge::shared().receive("pv", *slow, {true, "https", "app.test", 0}, view);
  NativeBridge::shared().receive("pv", *fast, {true, "https", "app.test", 0}, view);
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"slow start", "fast", "slow end"}));
  ASSERT_EQ(view->scripts.size(), 2u);
  // The reply to the second message arrives first: replies follow the order in which handlers end,
  // not the order of the requests.
  EXPECT_NE(view->scripts[0].find("\"id\":2"), std::string::npos);
}

}  // namespace
}  // namespace postvine
