// The Linux counterparts of the two platform programs that the swap script calls through PATH,
// written as small shell scripts into a private folder (mode 0700) that the swap puts first on
// PATH:
//   launchctl print <service>         runs the service manager's "is it loaded" command
//   launchctl kickstart -k <service>  runs its restart command
//   open -g -a <bundle> --args <a…>   starts <bundle>/Postvine with the arguments in a session of
//                                     its own, standard input from /dev/null, and returns at once
// The commands come from the bridge agent's service port (AgentService::command), so the swap
// restarts the agent the same way the application does. Any other use answers status 64.
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace postvine::update {

struct SwapToolCommands {
  std::vector<std::string> print;      // status 0 exactly when the agent's service is loaded; empty: never
  std::vector<std::string> kickstart;  // restarts the agent; empty: nothing to run
};

// A new folder "swap-tools-XXXXXX" inside `parent` (created when missing) holding "launchctl" and
// "open"; the folder to put first on PATH.
pv::Result<std::filesystem::path> writeSwapTools(const std::filesystem::path& parent, const SwapToolCommands& c);

}  // namespace postvine::update
