/*
 * Fills an UpdaterConfig from the running application and builds the Updater with it. Feed
 * address, key and version are read once, here; the bridge role, the agent's status and the swap
 * commands sit in lambdas and are looked up at each call. The swap tools are written just before a
 * swap starts.
 */
#include "apps/mac/update/product_updater.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/update/swap_tools.hpp"

#include <cstdlib>

namespace postvine::update {
namespace fs = std::filesystem;

fs::path stagingDir() {
  // A variable that is set but empty counts as unset; with neither usable the path starts at
  // /.cache.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path caches = xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : "/") / ".cache";
  return caches / AppConfig::bundleID() / "Updates";
}

std::unique_ptr<Updater> makeProductUpdater(UserDefaults& defaults, Executor& main, fs::path bundle,
                                            std::function<void()> terminate) {
  BundleUpdateKeys keys = readUpdateKeys(AppConfig::infoPlistPath());
  UpdaterConfig c;
  c.feedURL = keys.feedURL;
  c.publicKey = keys.publicKey;
  c.current = AppConfig::version();
  c.staging.stagingDir = stagingDir();
  c.staging.bundleID = AppConfig::bundleID();
  c.defaults = &defaults;
  c.previousAppDir = AppConfig::previousAppDir();
  c.runningBundle = std::move(bundle);
  c.isBridge = [] { return BridgeAgent::isBridge(); };
  c.bridgeStatus = [](Duration timeout) { return ControlSocket::shared().call("status", {}, timeout); };
  // Copies the staging path, so that must be set above. If the tools cannot be written, the error
  // returns before any swap starts.
  c.startSwap = [tools = c.staging.stagingDir](const SwapRequest& r) -> pv::Result<pid_t> {
    SwapToolCommands commands;
    if (AgentService* service = BridgeAgent::environment().service) {
      commands.print = service->command(AgentVerb::print);
      commands.kickstart = service->command(AgentVerb::kickstart);
    }
    auto dir = writeSwapTools(tools, commands);
    if (!dir) return pv::fail(dir.error());
    return startSwap(r, "/bin/sh", dir->string());
  };
  c.terminate = std::move(terminate);
  c.announce = [](const Dict& info) { NativeBridge::emit("app.update.state", Any(info)); };
  return std::make_unique<Updater>(std::move(c), main);
}

}  // namespace postvine::update
