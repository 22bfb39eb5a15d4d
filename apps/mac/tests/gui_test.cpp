// The real application start-up under a display: it loads the local test origin, the page's
// action gets its reply, an event reaches the page, the cross-origin iframe's post gets nothing,
// refused main-frame navigations leave the page and its bridge working, a second launch activates
// the first and exits 0, and a later launch with a "postvine" URL moves the running page to the
// URL's path. The window's screenshot is kept in the build tree (apps/mac/gui-screenshot.png).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/mac/platform/tests/private_bus.hpp"
#include "testing/pageorigin/page_origin.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for the child to exit; nullopt when it still runs after `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(limit.count()));
    close(pidfd);
    if (ready <= 0) return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<json> parsed(const std::vector<std::string>& records) {
  std::vector<json> out;
  for (auto& r : records) out.push_back(json::parse(r, nullptr, false));
  return out;
}

const json* find(const std::vector<json>& recs, const std::string& kind, const std::function<bool(const json&)>& pred) {
  for (auto& r : recs)
    if (r.is_object() && r.value("kind", "") == kind && pred(r["value"])) return &r;
  return nullptr;
}

// A private session bus, so that the single-instance check of the two launches meets only them.
using SessionBus = postvine::gtk::testing::PrivateBus;

std::function<bool(const json&)> replyWithId(const json& id) {
  return [id](const json& v) { return v.is_object() && v.contains("id") && v["id"] == id; };
}

struct ProbeLaunch {
  std::vector<std::string> args, env;
};
ProbeLaunch probeLaunch(const std::string& probe, const postvine::testing::PageOrigin& origin,
                        const std::filesystem::path& dir, const std::string& bus, const std::filesystem::path& shot) {
  std::filesystem::create_directories(dir / "home");
  std::ofstream(dir / "server.pem") << origin.serverCertificatePem();
  return {{probe, "--host", "localhost", "--port", std::to_string(origin.port()), "--cert", (dir / "server.pem").string(),
           "--bundle-id", "app.tolvex.postvine.guitest" + std::to_string(getpid()), "--support",
           (dir / "support").string(), "--screenshot", shot.string()},
          {"DBUS_SESSION_BUS_ADDRESS=" + bus, "HOME=" + (dir / "home").string(),
           "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
           "XDG_DATA_HOME=" + (dir / "home/.local/share").string(), "XDG_CACHE_HOME=" + (dir / "home/.cache").string(),
           // Xvfb has no GPU: draw in software so the screenshot shows the page.
           "WEBKIT_DISABLE_COMPOSITING_MODE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1",
           "GDK_BACKEND=x11"}};
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (!waitExit(pid, std::chrono::seconds(20))) {
    kill(pid, SIGKILL);
    waitExit(pid, std::chrono::seconds(5));
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(PostvineGui, PageBridgeTrustAndSingleInstance) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The page bridge lives in a module loaded by WebKit's own, uninstrumented web process, which
  // cannot host a sanitizer-built module; the logic it calls is covered by the core tests.
  GTEST_SKIP() << "the web process cannot load a sanitizer-built extension";
#endif
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";

  postvine::testing::PageOrigin origin;
  origin.start();
  auto dir = std::filesystem::temp_directory_path() / ("pv-gui-" + std::to_string(getpid()));
  auto shot = std::filesystem::path(PV_BINARY_DIR) / "apps/mac/gui-screenshot.png";
  std::filesystem::remove(shot);
  auto [args, env] = probeLaunch(PV_PROBE, origin, dir, bus.address, shot);
  pid_t first = spawn(args, env);
  ASSERT_GT(first, 0);

  bool done = origin.waitFor(
      [&](const std::vector<std::string>& r) {
        auto recs = parsed(r);
        return find(recs, "reply", replyWithId("shot")) != nullptr;
      },
      60s);
  auto recs = parsed(origin.records());
  std::string all;
  for (auto& r : origin.records()) all += r + "\n";
  ASSERT_TRUE(done) << "records so far:\n" << all;

  auto loaded = find(recs, "loaded", [](const json&) { return true; });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["value"]["pvNative"], "mac");
  EXPECT_EQ((*loaded)["value"]["bridge"], true);

  auto echo = find(recs, "reply", replyWithId(1));
  ASSERT_TRUE(echo) << all;
  EXPECT_EQ((*echo)["value"], json::parse(R"({"id":1,"ok":true,"result":{"n":2,"text":"hi"}})"));
  auto unknown = find(recs, "reply", replyWithId("two"));
  ASSERT_TRUE(unknown) << all;
  EXPECT_EQ((*unknown)["value"]["error"]["code"], "unknown_action");
  EXPECT_EQ((*unknown)["value"]["error"]["message"], "This version of the app doesn\u2019t do nope");
  auto event = find(recs, "event", [](const json& v) { return v.value("type", "") == "test.event"; });
  ASSERT_TRUE(event) << all;
  EXPECT_EQ((*event)["value"]["data"]["at"], 1250);

  // The iframe has no bridge, cannot reach its parent's, and nothing answered it.
  auto attempt = find(recs, "iframe-attempt", [](const json&) { return true; });
  ASSERT_TRUE(attempt) << all;
  EXPECT_EQ((*attempt)["value"]["outcome"], "no-bridge");
  EXPECT_EQ((*attempt)["value"]["parentAccess"], "blocked");
  EXPECT_EQ((*attempt)["value"]["mic"], false);
  EXPECT_TRUE(find(recs, "reply", replyWithId("after")));
  EXPECT_FALSE(find(recs, "reply", replyWithId("iframe")));
  EXPECT_FALSE(find(recs, "reply", replyWithId("iframe-parent")));
  EXPECT_FALSE(find(recs, "iframe-reply", [](const json&) { return true; }));
  EXPECT_FALSE(find(recs, "iframe-event", [](const json&) { return true; }));

  auto shotReply = find(recs, "reply", replyWithId("shot"));
  EXPECT_EQ((*shotReply)["value"]["ok"], true) << all;
  EXPECT_TRUE(std::filesystem::exists(shot));

  // Each refused main-frame navigation (another origin, a form post, a same-origin address that
  // redirects away, a data: URL, mailto:, tel:, sms:, an unknown scheme) leaves the app's page in
  // place with a working bridge: its next post is answered and the event of the hand-off reaches
  // it. A 30,000-deep message is dropped and the app answers on.
  bool navDone = origin.waitFor(
      [&](const std::vector<std::string>& r) {
        return find(parsed(r), "nav-done", [](const json&) { return true; }) != nullptr;
      },
      60s);
  recs = parsed(origin.records());
  all.clear();
  for (auto& r : origin.records()) all += r + "\n";
  EXPECT_TRUE(navDone) << "stuck after the last nav-start:\n" << all;
  const std::vector<std::string> names = {"other-origin", "form-post", "redirect", "data", "mailto",
                                          "tel", "sms", "unknown-scheme", "deep-json"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto r = find(recs, "reply", replyWithId("nav-" + std::to_string(i)));
    EXPECT_TRUE(r && (*r)["value"]["ok"] == true) << names[i];
  }
  std::vector<std::string> opened;
  size_t loads = 0;
  for (auto& r : recs) {
    if (r.value("kind", "") == "loaded") ++loads;
    if (r.value("kind", "") == "event" && r["value"].value("type", "") == "test.opened")
      opened.push_back(r["value"]["data"].value("url", ""));
  }
  std::string away = "https://127.0.0.1:" + std::to_string(origin.port()) + "/away";
  EXPECT_EQ(opened, (std::vector<std::string>{away, away, away, "mailto:someone@example.com?subject=Hi",
                                              "tel:+15551234567", "sms:+15551234567"}));
  EXPECT_EQ(loads, 1u) << "the app's page was replaced";
  EXPECT_FALSE(find(recs, "reply", replyWithId("deep")));

  // A second launch hands over to the first and ends with status 0.
  pid_t second = spawn(args, env);
  ASSERT_GT(second, 0);
  auto status = waitExit(second, 20s);
  ASSERT_TRUE(status.has_value()) << "the second launch kept running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(origin.waitFor(
      [&](const std::vector<std::string>& r) {
        auto recs = parsed(r);
        return find(recs, "event", [](const json& v) { return v.value("type", "") == "test.activated"; }) != nullptr;
      },
      20s))
      << "the running copy was not activated";

  // A "postvine" URL given to a later launch moves the running page in place to its safe path.
  auto withUrl = args;
  withUrl.push_back("postvine://open?path=%2Fsettings%3Ftab%3D2");
  pid_t third = spawn(withUrl, env);
  ASSERT_GT(third, 0);
  EXPECT_EQ(waitExit(third, 20s), 0);
  EXPECT_TRUE(origin.waitFor(
      [&](const std::vector<std::string>& r) {
        auto recs = parsed(r);
        return find(recs, "popstate", [](const json& v) { return v == "/settings?tab=2"; }) != nullptr;
      },
      20s))
      << "the URL's path did not reach the page";

  kill(first, SIGTERM);
  auto firstStatus = waitExit(first, 20s);
  if (!firstStatus) {
    kill(first, SIGKILL);
    waitExit(first, 5s);
  }
  EXPECT_EQ(firstStatus, 0);
  // Quitting keeps the window's frame for the next run.
  std::ifstream defaults(dir / "support/defaults.json");
  auto saved = json::parse(defaults, nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_TRUE(saved.contains("PVWindowFrame PostvineMain")) << saved.dump();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A prefix that the desktop entry cannot name is refused before anything is installed: no tree
// is left at it, for a whole install as for one component.
TEST(PostvineInstall, RefusedPrefixLeavesNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("pv-refused-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* name : {"100% off", "say \"hi\"", "cost $5", "back\\slash", "tick `x`"}) {
    auto prefix = dir / name;
    for (const char* component : {"", "gui_test"}) {
      std::string cmd = "cmake --install '" PV_BINARY_DIR "' --prefix '" + prefix.string() + "'";
      if (*component) cmd += std::string(" --component ") + component;
      EXPECT_NE(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
      EXPECT_FALSE(std::filesystem::exists(prefix)) << cmd;
    }
  }
  std::filesystem::remove_all(dir);
}

// `cmake --install` into a prefix with a space in it gives a tree that runs from where it is:
// the probe installed beside the application finds the installed Info.plist and web-process
// module, loads the test origin and answers the page's actions, the application's own included.
TEST(PostvineGui, InstalledTreeStartsAndAnswersActions) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  if (kSanitized) GTEST_SKIP() << "the web process cannot load a sanitizer-built extension";
  auto dir = std::filesystem::temp_directory_path() / ("pv-install-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto prefix = dir / "install prefix";
  for (const char* component : {"", "gui_test"}) {
    std::string cmd = "cmake --install '" PV_BINARY_DIR "' --prefix '" + prefix.string() + "'";
    if (*component) cmd += std::string(" --component ") + component;
    ASSERT_EQ(system((cmd + " >/dev/null").c_str()), 0) << cmd;
  }
  auto lib = prefix / "lib/postvine";
  for (const char* f :
       {"Postvine", "Info.plist", "webext/libpostvine_webext.so", "Postvine Helper", "libdeskaid_pdf.so",
        "libdeskaid_video.so", "libdeskaid_keychain.so", "Postvine WhatsApp", "postvine_probe"})
    EXPECT_TRUE(std::filesystem::exists(lib / f)) << f;
  EXPECT_EQ(std::filesystem::canonical(prefix / "bin/postvine"), std::filesystem::canonical(lib / "Postvine"));
  std::string entry = readFile(prefix / "share/applications/app.tolvex.postvine.desktop");
  EXPECT_NE(entry.find("Exec=\"" + (lib / "Postvine").string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/postvine;\n"), std::string::npos) << entry;

  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  postvine::testing::PageOrigin origin;
  origin.start();
  auto [args, env] = probeLaunch((lib / "postvine_probe").string(), origin, dir / "run", bus.address, dir / "shot.png");
  pid_t app = spawn(args, env);
  ASSERT_GT(app, 0);
  bool answered = origin.waitFor(
      [&](const std::vector<std::string>& r) {
        auto recs = parsed(r);
        return find(recs, "reply", replyWithId(1)) && find(recs, "reply", replyWithId("bridge"));
      },
      60s);
  std::string all;
  for (auto& r : origin.records()) all += r + "\n";
  stop(app);
  ASSERT_TRUE(answered) << all;
  auto recs = parsed(origin.records());
  EXPECT_EQ((*find(recs, "loaded", [](const json&) { return true; }))["value"]["bridge"], true);
  // No agent in the test's support folder: the status answers at once, without asking.
  auto status = (*find(recs, "reply", replyWithId("bridge")))["value"];
  EXPECT_EQ(status["ok"], true) << all;
  EXPECT_EQ(status["result"]["reachable"], false);
  EXPECT_EQ(status["result"]["agent"], "notFound");  // nor a bundled agent program
  std::filesystem::remove_all(dir);
}

}  // namespace
