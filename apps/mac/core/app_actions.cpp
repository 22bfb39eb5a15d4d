/*
 * Connects the page's named actions to the native components that carry them out. Registration
 * moves the ports into one shared object that handlers capture, after filling in a refusing
 * updater and a Linux version text where the caller gave none. Handlers check what arguments they
 * need, call the component and wrap the outcome as an Any or a failure. The menu bar, dock, login
 * item and window callback get no default, so the caller must set them and keep the objects alive
 * while actions can run.
 */
#include "apps/mac/core/app_actions.hpp"

#include <sys/utsname.h>

#include <fstream>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/web_policy.hpp"

namespace postvine {
namespace {

constexpr size_t kMaxWaiting = 50;

pv::Error badArgs(const char* what) { return NativeError::badArgs(what).error(); }

// Holds no state, so one shared instance serves all callers. Both operations fail with the same
// error, and the empty launch note keeps "update" out of "app.info".
class UpdatesOff : public UpdaterPort {
 public:
  static pv::Error off() {
    return NativeError{"updates_off", "This copy doesn\u2019t update itself (a test build)."}.error();
  }
  Task<ActionResult> check() override { co_return pv::fail(off()); }
  Task<pv::Result<std::string>> rollback(std::string) override { co_return pv::fail(off()); }
  std::optional<Dict> launchNote() override { return std::nullopt; }
};

std::string textOr(const Dict& d, const char* key) { return argString(d, key).value_or(""); }

}  // namespace

UpdaterPort& updatesOff() {
  static UpdatesOff u;
  return u;
}

std::optional<std::string> badgeLabel(int64_t count) {
  if (count <= 0) return std::nullopt;
  return count >= 100 ? "99+" : std::to_string(count);
}

// The search restarts at the front after each removal, so a word formed by joining the two sides
// goes too: "VerVersion sion 5" becomes "Version 5", then "5".
std::string withoutVersionWord(std::string text) {
  static constexpr std::string_view word = "Version ";
  for (size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
  return text;
}

// Without a readable os-release the name stays "Linux", and when uname fails the kernel part is
// left out.
std::string systemVersionText() {
  std::string name = "Linux";
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=". Quotes come off only as a pair; the size check keeps a
    // lone quote from counting as both ends.
    name = line.substr(12);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  }
  utsname u{};
  if (uname(&u) == 0) name += std::string(" (Kernel ") + u.release + ")";
  return name;
}

void AppActions::registerActions(AppActionPorts p) {
  auto ports = std::make_shared<AppActionPorts>(std::move(p));
  if (!ports->updater) ports->updater = &updatesOff();
  if (!ports->osVersionText) ports->osVersionText = systemVersionText;

  NativeBridge::registerAction("app.info", [ports](Dict) -> Task<ActionResult> {
    Dict info{{"version", AppConfig::version()},
              {"bridgeMode", BridgeAgent::bridgeMode()},
              {"isBridge", BridgeAgent::isBridge()},
              {"macOS", withoutVersionWord(ports->osVersionText())},
              {"arch", machineArch()}};
    if (auto note = ports->updater->launchNote()) info.emplace("update", *note);
    co_return Any(std::move(info));
  });

  NativeBridge::registerAction("app.setBadge", [ports](Dict args) -> Task<ActionResult> {
    auto count = argInt(args, "count");
    if (!count) co_return pv::fail(badArgs("count"));
    ports->dock->setBadgeLabel(badgeLabel(*count));
    // Without its own "menuBar" number the menu bar takes the badge count, raised to at least 0. A
    // count of 120 gives the badge "99+" but 120 here; -3 gives no badge and 0.
    ports->menuBar->setCount(std::max<int64_t>(argInt(args, "menuBar").value_or(*count), 0));
    co_return Any();
  });

  NativeBridge::registerAction("app.setWaiting", [ports](Dict args) -> Task<ActionResult> {
    auto it = args.find("items");
    const List* items = it == args.end() ? nullptr : it->second.get<List>();
    // One entry that is not a dictionary refuses the whole list, even past the limit, and leaves
    // the menu bar as it was. An empty list passes and clears the waiting entries.
    if (!items || !std::all_of(items->begin(), items->end(), [](const Any& e) { return e.get<Dict>(); }))
      co_return pv::fail(badArgs("items"));
    List kept;
    // The limit applies to entries looked at, not kept: if 2 of the first 50 lack a text
    // "threadId" or "name", 48 are shown and the 51st does not move up.
    for (size_t i = 0; i < std::min(items->size(), kMaxWaiting); ++i) {
      const Dict& e = *(*items)[i].get<Dict>();
      auto threadId = argString(e, "threadId"), name = argString(e, "name");
      if (!threadId || !name) continue;
      kept.push_back(Dict{{"threadId", *threadId}, {"name", *name}, {"source", textOr(e, "source")},
                          {"preview", textOr(e, "preview")}});
    }
    ports->menuBar->setWaiting(std::move(kept));
    co_return Any();
  });

  NativeBridge::registerAction("app.openAtLogin", [ports](Dict args) -> Task<ActionResult> {
    // Without a boolean "on" this is a plain query. The answer is read back from the login item
    // after any change, not echoed from the argument.
    if (auto on = argBool(args, "on")) {
      if (auto st = ports->loginItem->set(*on); !st) co_return pv::fail(st.error());
    }
    co_return Any(Dict{{"on", ports->loginItem->isOn()}});
  });

  NativeBridge::registerAction("app.update.check",
                               [ports](Dict) -> Task<ActionResult> { co_return co_await ports->updater->check(); });

  NativeBridge::registerAction("app.update.rollback", [ports](Dict) -> Task<ActionResult> {
    auto to = co_await ports->updater->rollback("manual");
    if (!to) co_return pv::fail(to.error());
    co_return Any(Dict{{"to", *to}});
  });

  NativeBridge::registerAction("app.showWindow", [ports](Dict args) -> Task<ActionResult> {
    auto path = argString(args, "path");
    // An unsafe path is dropped rather than refused, so the window still comes up, on whatever
    // page it has.
    if (path && !isSafePath(*path)) path.reset();
    ports->menuBar->closePanel();
    ports->showWindow(path);
    co_return Any();
  });

  NativeBridge::registerAction("app.panel.close", [ports](Dict) -> Task<ActionResult> {
    ports->menuBar->closePanel();
    co_return Any();
  });

  NativeBridge::registerAction("bridge.status",
                               [](Dict) -> Task<ActionResult> { co_return Any(co_await BridgeAgent::status()); });

  NativeBridge::registerAction("bridge.restart", [](Dict) -> Task<ActionResult> {
    if (auto st = co_await BridgeAgent::restart(); !st) co_return pv::fail(st.error());
    co_return Any();
  });
}

}  // namespace postvine
