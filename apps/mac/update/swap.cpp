#include "apps/mac/update/swap.hpp"

#include "common/format.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace postvine::update {

const std::string& swapScript() {
  static const std::string script = R"SH(pid=$1 new=$2 target=$3 prevdir=$4 keep=$5 relaunch=$6 hidden=$7 label=$8
shift 8
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
mkdir -p "$prevdir"
aside="$prevdir/Postvine.app.swap"
rm -rf "$aside"
if mv "$target" "$aside"; then
  if mv "$new" "$target"; then
    if [ "$keep" = 1 ]; then
      rm -rf "$prevdir/Postvine.app"
      mv "$aside" "$prevdir/Postvine.app"
    else
      rm -rf "$aside"
    fi
  else
    mv "$aside" "$target"
  fi
fi
service="gui/$(id -u)/$label"
if launchctl print "$service" >/dev/null 2>&1; then
  launchctl kickstart -k "$service" >/dev/null 2>&1
fi
if [ "$relaunch" = 1 ]; then
  if [ "$hidden" = 1 ]; then
    open -g -a "$target" --args "$@" --hidden
  else
    open -g -a "$target" --args "$@"
  fi
fi
)SH";
  return script;
}

std::vector<std::string> swapArguments(const SwapRequest& r) {
  std::vector<std::string> a{"-c",
                             swapScript(),
                             "sh",
                             std::to_string(r.pid),
                             r.newBundle.string(),
                             r.target.string(),
                             r.previousDir.string(),
                             r.keepReplaced ? "1" : "0",
                             r.relaunchArgs ? "1" : "0",
                             r.hidden ? "1" : "0",
                             r.label};
  if (r.relaunchArgs) a.insert(a.end(), r.relaunchArgs->begin(), r.relaunchArgs->end());
  return a;
}

pv::Result<pid_t> startSwap(const SwapRequest& r, const std::string& shell, const std::string& pathPrefix) {
  std::vector<std::string> args = swapArguments(r);
  std::vector<char*> argv{const_cast<char*>(shell.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  bool sawPath = false;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!pathPrefix.empty() && kv.rfind("PATH=", 0) == 0) {
      kv = "PATH=" + pathPrefix + (kv.size() > 5 ? ":" + kv.substr(5) : "");
      sawPath = true;
    }
    envText.push_back(std::move(kv));
  }
  if (!pathPrefix.empty() && !sawPath) envText.push_back("PATH=" + pathPrefix + ":/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return pv::fail(pv::format("cannot start %s: %s", shell, std::strerror(rc)));
  return pid;
}

}  // namespace postvine::update
