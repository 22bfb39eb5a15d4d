// What the move-in tests share: a temporary home with an old install in it (agent file, parked
// application, helper tool), the main actor run by hand on the test's thread, the move-in's own
// actor and the control socket's queue on threads of their own, a fake bridge agent answering
// "status", a recording service manager for the application's own agent, and an in-process
// keychain that answers the helper tool's command line and launchctl's (with faults on demand).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/control_socket.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_error.hpp"
#include "apps/mac/core/setup_bridge_agent.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/movein/setup_move_in.hpp"
#include "apps/mac/platform/fakes/agent_service.hpp"
#include "testing/fakeagent/fake_agent.hpp"

namespace postvine::movein::test {

namespace fs = std::filesystem;

inline constexpr const char* kOldService = "app.tolvex.postvine.bridge.standalone";

// One helper or launchctl run as the fake saw it.
struct Call {
  std::string program;
  std::vector<std::string> args;
  std::string input;
  std::string verb() const { return args.size() > 1 && args[0] == "keychain" ? args[1] : args.empty() ? "" : args[0]; }
  std::string service() const { return args.size() > 3 ? args[3] : ""; }
  std::string account() const { return args.size() > 5 ? args[5] : ""; }
};

// The keychain both helper tools reach (as the Secret Service is one store for both), and
// launchd's view of the old agent, behind the helper's and launchctl's command lines.
class FakeSystem : public ProgramRunner {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account
  std::string launchctlPath = "/fake/launchctl";

  // Answers instead of the fake's own behaviour when it returns a result (nothing is changed then).
  std::function<std::optional<SetupProcess::Result>(const Call&, int n)> fault;
  // After every keychain operation or launchctl run has taken effect.
  std::function<void(const Call&)> after;
  bool oldAgentLoaded = true;
  std::map<std::string, int> launchctlStatus;  // verb → status instead of the behaviour

  Task<SetupProcess::Result> run(std::string path, std::vector<std::string> args,
                                 std::optional<pv::SecureBytes> input) override {
    Call c{path, std::move(args), input ? std::string(input->text()) : std::string()};
    SetupProcess::Result r;
    int n;
    {
      std::lock_guard lk(mu);
      calls.push_back(c);
      n = static_cast<int>(calls.size());
    }
    if (auto f = fault ? fault(c, n) : std::nullopt) {
      r = std::move(*f);
    } else {
      r = perform(c);
    }
    if (after) after(c);
    co_return r;
  }

  SetupProcess::Result perform(const Call& c) {
    std::lock_guard lk(mu);
    SetupProcess::Result r;
    r.code = 0;
    if (c.program == launchctlPath) {
      const std::string verb = c.args.empty() ? "" : c.args[0];
      if (auto it = launchctlStatus.find(verb); it != launchctlStatus.end()) {
        r.code = it->second;
      } else if (verb == "print") {
        r.code = oldAgentLoaded ? 0 : 113;
      } else if (verb == "bootout") {
        oldAgentLoaded = false;
      } else if (verb == "bootstrap") {
        oldAgentLoaded = true;
      }
      return r;
    }
    if (c.args.size() != 6 || c.args[0] != "keychain" || c.args[2] != "--service" || c.args[4] != "--account") {
      r.code = 1;
      return r;
    }
    Key k{c.service(), c.account()};
    if (c.verb() == "get") {
      auto it = items.find(k);
      if (it == items.end()) r.code = 3;
      else r.out = pv::SecureBytes(std::string_view(it->second));
    } else if (c.verb() == "set") {
      if (c.input.empty()) r.code = 1;
      else items[k] = c.input;
    } else if (c.verb() == "delete") {
      items.erase(k);
    } else {
      r.code = 1;
    }
    return r;
  }

  std::vector<Call> keychainCalls() const {
    std::lock_guard lk(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.program != launchctlPath) out.push_back(c);
    return out;
  }
  std::vector<std::string> launchctlVerbs() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.program == launchctlPath) out.push_back(c.args.empty() ? "" : c.args[0]);
    return out;
  }
  std::optional<std::string> item(const std::string& service, const std::string& account) const {
    std::lock_guard lk(mu);
    auto it = items.find({service, account});
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::map<Key, std::string> snapshot() const {
    std::lock_guard lk(mu);
    return items;
  }
  bool loaded() const {
    std::lock_guard lk(mu);
    return oldAgentLoaded;
  }

  mutable std::mutex mu;
  std::map<Key, std::string> items;
  std::vector<Call> calls;
};

// The old install's secrets: the 13 fixed accounts and two e-mail accounts, in odd bytes.
inline std::map<std::string, std::string> oldSecrets() {
  std::map<std::string, std::string> s;
  int i = 0;
  for (const auto& account : SetupMoveIn::fixedAccounts())
    s[account] = "secret " + account + std::string("\0\xff", 2) + std::to_string(i++) + "\n";
  s["email-accounts"] = R"([{"address":"Ann@Example.org","host":"imap"},{"address":"bo@example.net"}])";
  s["email-app-password:ann@example.org"] = "ann's app password";
  s["email-app-password:bo@example.net"] = std::string("bo\0pw\n", 6);
  return s;
}

inline std::string plistXml(const std::map<std::string, std::string>& env, const std::string& extra = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
      "<key>Label</key><string>app.tolvex.postvine.bridge</string>";
  if (!env.empty()) {
    xml += "<key>EnvironmentVariables</key><dict>";
    for (const auto& [k, v] : env) xml += "<key>" + k + "</key><string>" + v + "</string>";
    xml += "</dict>";
  }
  return xml + extra + "</dict></plist>\n";
}

inline void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

inline const fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

class MoveInFixture : public ::testing::Test {
 public:
  void SetUp() override {
    Log::setSink([this](LogLevel, const std::string& cat, std::string_view m) {
      std::lock_guard lk(mu);
      logs.push_back(cat + ": " + std::string(m));
    });
    // tmpfs: the notes are synced at every save, and the crash sweep saves many thousand times.
    char tmpl[] = "/dev/shm/pvmovein-XXXXXX";
    home = mkdtemp(tmpl);
    fs::permissions(home, fs::perms::owner_all);
    MainActor::set(&main);
    actor.start();
    queue.start();
    agent = std::make_unique<testing::FakeAgent>((home / "sock/control.sock").string());
    beatNow();
    agent->start();
    socket = std::make_unique<ControlSocket>(agent->path(), queue);
    defaults = std::make_unique<UserDefaults>(home / "defaults.json");
    agentService.controlStatus[AgentVerb::print] = 3;  // not loaded until registered
    agentService.frameworkStatus = 1;
    BridgeAgent::setEnvironment({&agentService, defaults.get(), socket.get(), {}, agent->path()});
    SetupBridgeAgent::setSettings({std::chrono::milliseconds(1), 3});
    settings.stopPoll = settings.agentGonePoll = std::chrono::milliseconds(1);
    settings.bootstrapStep = std::chrono::milliseconds(1);
    settings.heartbeatPoll = std::chrono::milliseconds(5);
    settings.heartbeatWait = std::chrono::milliseconds(200);
    settings.heartbeatCallTimeout = std::chrono::seconds(2);
  }

  void TearDown() override {
    socket.reset();
    queue.stop();
    actor.stop();
    agent->stop();
    fs::remove_all(home);
    Log::setSink({});
  }

  // The agent reports a heartbeat at every "status" (milliseconds since 1970).
  void beatNow() {
    agent->script("status", [](const testing::FakeAgent::Request&) {
      using namespace std::chrono;
      auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
      return testing::FakeAgent::result(R"({"lastHeartbeat":)" + std::to_string(ms) +
                                        R"(,"running":true,"mode":"bridge","state":"ok"})");
    });
  }
  void neverBeat() {
    agent->script("status", testing::FakeAgent::result(R"({"lastHeartbeat":null,"running":false,"mode":"bridge","state":"starting"})"));
  }

  fs::path oldHelperPath() const { return home / "dev/postvine/services/deskaid/.build/release/deskaid"; }
  fs::path newHelperPath() const { return home / "Postvine.app/Resources/bridge/Postvine Helper"; }
  fs::path oldPlist() const { return home / "Library/LaunchAgents/app.tolvex.postvine.bridge.plist"; }
  fs::path oldLauncher() const { return home / "Applications/Postvine Bridge.app"; }
  fs::path moveInFolder() const { return home / "Library/Application Support/Postvine/movein"; }

  // The old install: the agent file naming the helper tool by its development folder and the
  // service, the application, and the helper tools (stand-ins; FakeSystem answers for them).
  void installOld(const std::string& service = kOldService) {
    writeFile(oldPlist(), plistXml({{"PV_KEYCHAIN_SERVICE", service}},
                                   "<key>ProgramArguments</key><array><string>/usr/bin/node</string><string>" +
                                       (home / "dev/postvine").string() + "/apps/bridge/src/main.ts</string></array>"));
    writeFile(oldLauncher() / "Contents/Info.plist", "<plist/>");
    writeFile(oldHelperPath(), "#!/bin/sh\nexit 1\n", kProgramMode);
    writeFile(newHelperPath(), "#!/bin/sh\nexit 1\n", kProgramMode);
    for (const auto& [account, secret] : oldSecrets()) keychain.items[{service, account}] = secret;
  }

  // Back to a home without an old install, an empty keychain and launchd's defaults.
  void startOver() {
    fs::remove_all(home / "Library");
    fs::remove_all(home / "Applications");
    std::lock_guard lk(keychain.mu);
    keychain.items.clear();
    keychain.calls.clear();
    keychain.fault = nullptr;
    keychain.launchctlStatus.clear();
    keychain.oldAgentLoaded = true;
  }

  SetupMoveIn::Environment environment(ProgramRunner* programs) {
    SetupMoveIn::Environment e;
    e.home = home;
    e.newDeskaid = newHelperPath();
    e.launchctl = keychain.launchctlPath;
    e.uid = getuid();
    e.socket = socket.get();
    e.programs = programs;
    e.emit = [this](const Dict& d) {
      std::lock_guard lk(mu);
      events.push_back(describe(d));
    };
    e.onSaved = onSaved;
    e.settings = settings;
    return e;
  }
  std::unique_ptr<SetupMoveIn> makeMoveIn(ProgramRunner* programs = nullptr) {
    return std::make_unique<SetupMoveIn>(environment(programs ? programs : &keychain), actor);
  }

  static std::string describe(const Dict& d) {
    std::string s = *d.at("row").get<std::string>() + " " + *d.at("state").get<std::string>();
    if (d.count("done")) s += " " + std::to_string(*d.at("done").get<int64_t>()) + "/" + std::to_string(*d.at("total").get<int64_t>());
    if (d.count("needsApproval")) s += " needsApproval";
    return s;
  }

  pv::Result<Dict> runMoveIn(SetupMoveIn& m) {
    std::optional<pv::Result<Dict>> out;
    spawn<pv::Result<Dict>>(
        main, [&m, this]() { return m.run(main); }, [&out](pv::Result<Dict> r) { out = std::move(r); });
    if (!main.runUntil([&] { return out.has_value(); }, std::chrono::seconds(120))) stuck();
    return std::move(*out);
  }
  // A move-in that never ends still holds this fixture's objects: the test cannot go on.
  [[noreturn]] static void stuck() {
    std::cerr << "the move-in did not end\n";
    std::_Exit(1);
  }

  std::vector<std::string> takeEvents() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  static std::pair<std::string, std::string> codeOf(const pv::Result<Dict>& r) {
    if (r) return {"ok", ""};
    const auto* c = pv::as<CodedError>(r.error());
    return c ? std::pair{c->code, c->message} : std::pair{std::string("not coded"), r.error().message()};
  }

  // Every secret of the old install is in the new item, exactly, and nothing else is left.
  template <class Keychain>
  void expectMovedIn(const Keychain& k) const {
    for (const auto& [account, secret] : oldSecrets()) {
      EXPECT_EQ(k.item(SetupMoveIn::service, account), secret) << account;
      EXPECT_EQ(k.item(SetupMoveIn::backupService, account), std::nullopt) << account;
      EXPECT_EQ(k.item(kOldService, account), std::nullopt) << account;
    }
    EXPECT_FALSE(fs::exists(moveInFolder()));
    EXPECT_FALSE(fs::exists(oldPlist()));
    EXPECT_FALSE(fs::exists(oldLauncher()));
  }
  // The old install is back as it was: old items exactly, no backup or new item, files back.
  template <class Keychain>
  void expectRestored(const Keychain& k, const std::string& service = kOldService) const {
    for (const auto& [account, secret] : oldSecrets()) {
      EXPECT_EQ(k.item(service, account), secret) << account;
      EXPECT_EQ(k.item(SetupMoveIn::backupService, account), std::nullopt) << account;
      if (service != SetupMoveIn::service) {
        EXPECT_EQ(k.item(SetupMoveIn::service, account), std::nullopt) << account;
      }
    }
    EXPECT_FALSE(fs::exists(moveInFolder()));
    EXPECT_TRUE(fs::exists(oldPlist()));
    EXPECT_TRUE(fs::exists(oldLauncher() / "Contents/Info.plist"));
  }

  std::mutex mu;
  std::vector<std::string> logs, events;
  fs::path home;
  PollLoop main, actor, queue;
  std::unique_ptr<testing::FakeAgent> agent;
  std::unique_ptr<ControlSocket> socket;
  std::unique_ptr<UserDefaults> defaults;
  fakes::RecordingAgentService agentService;
  FakeSystem keychain;
  SetupMoveIn::Settings settings;
  std::function<void()> onSaved;
};

// The events of a move-in that begins from nothing and succeeds, with 15 accounts.
inline std::vector<std::string> successEvents() {
  std::vector<std::string> e{"find active", "find done", "stop active", "stop done", "keys active"};
  for (int i = 1; i <= 15; ++i) e.push_back("keys active " + std::to_string(i) + "/" + std::to_string(i < 7 ? 13 : 15));
  for (const char* s : {"keys done", "remove active", "remove done", "start active", "start done", "check active",
                        "check done"})
    e.push_back(s);
  return e;
}

}  // namespace postvine::movein::test
