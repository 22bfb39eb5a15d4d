#include "apps/mac/platform/logind_keep_awake.hpp"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "apps/mac/core/setup_process.hpp"

extern char** environ;

namespace postvine::gtk {
namespace {

constexpr const char* kWho = "Postvine";
constexpr size_t kMaxConfig = 1 << 20;

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const passwd* me() { return getpwuid(getuid()); }

}  // namespace

LogindKeepAwake::~LogindKeepAwake() {
  if (holder_ > 0) {
    kill(holder_, SIGTERM);
    waitpid(holder_, nullptr, 0);
  }
}

bool LogindKeepAwake::holdsSleepInhibitor(std::string_view listing) {
  // Columns: WHO UID USER PID COMM WHAT WHY MODE; WHAT is a colon list, WHY may hold spaces, so
  // only our own first column, the last one and a "sleep" entry in any colon list are read.
  std::istringstream in{std::string(listing)};
  for (std::string line; std::getline(in, line);) {
    auto w = splitWords(line);
    if (w.size() < 3 || w.front() != kWho || w.back() != "block") continue;
    for (auto word : w)
      for (size_t start = 0; start <= word.size();) {
        size_t colon = std::min(word.find(':', start), word.size());
        if (word.substr(start, colon - start) == "sleep") return true;
        start = colon + 1;
      }
  }
  return false;
}

std::optional<std::string> LogindKeepAwake::gdmAutoLoginUser(std::string_view config) {
  std::istringstream in{std::string(config)};
  std::string section, user;
  bool enabled = false;
  for (std::string raw; std::getline(in, raw);) {
    auto line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      section = std::string(line);
      continue;
    }
    auto eq = line.find('=');
    if (section != "[daemon]" || eq == std::string_view::npos) continue;
    auto key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (key == "AutomaticLoginEnable") enabled = value == "true" || value == "True" || value == "1";
    if (key == "AutomaticLogin") user = std::string(value);
  }
  if (!enabled || user.empty()) return std::nullopt;
  return user;
}

Task<std::string> LogindKeepAwake::powerSettings(bool custom) {
  if (!custom) co_return "";
  std::vector<std::string> args{"--list", "--no-pager", "--no-legend"};
  auto r = co_await SetupProcess::run(s_.systemdInhibit, std::move(args));
  std::string out = "AC Power:\n";
  if (holdsSleepInhibitor(r.out.text())) out += " sleep 0\n";
  co_return out;
}

Task<std::string> LogindKeepAwake::fileVaultOutput() { co_return ""; }

std::optional<std::string> LogindKeepAwake::autoLoginUser() {
  std::ifstream f(s_.gdmConfig, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text(kMaxConfig, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  return gdmAutoLoginUser(text);
}

std::string LogindKeepAwake::shortUserName() {
  const passwd* pw = me();
  return pw && pw->pw_name ? pw->pw_name : "";
}

std::string LogindKeepAwake::fullUserName() {
  const passwd* pw = me();
  std::string gecos = pw && pw->pw_gecos ? pw->pw_gecos : "";
  return gecos.substr(0, gecos.find(','));
}

Task<ApplyOutcome> LogindKeepAwake::applyPowerSettings() {
  if (holder_ > 0 && waitpid(holder_, nullptr, WNOHANG) == 0) co_return ApplyOutcome{};
  holder_ = -1;
  std::vector<std::string> args{s_.systemdInhibit,
                                "--what=sleep:idle",
                                std::string("--who=") + kWho,
                                "--why=Postvine wants to keep this computer awake so your messages keep flowing.",
                                "--mode=block",
                                s_.holdProgram,
                                "infinity"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The holder outlives any request: it gets no descriptor of ours but the standard three, and
  // default signal handling.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = posix_spawn(&pid, s_.systemdInhibit.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) co_return ApplyOutcome{ApplyOutcome::Kind::failed, std::nullopt};
  holder_ = pid;
  co_return ApplyOutcome{};
}

void LogindKeepAwake::showAutoLoginGuide(AutoLoginGuide guide) {
  if (s_.showGuide) s_.showGuide(std::move(guide));
}

}  // namespace postvine::gtk
