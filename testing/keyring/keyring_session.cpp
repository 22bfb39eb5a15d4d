/*
 * Starts a shell script under dbus-run-session with pipes on its standard input and output, sends
 * it a password line and reads back one line, the bus address. The constructor blocks until that
 * line or end of file arrives; an empty address leaves ready() false. The input pipe's write end
 * stays open for as long as the session should run: the destructor closes it first and then waits
 * for the child.
 */
#include "testing/keyring/keyring_session.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace postvine::testing {
namespace {

// A failing step exits with its own code, 10 to 12, before the address is echoed. The final `cat`
// replaces the shell and blocks until the input closes.
constexpr const char* kScript =
    "IFS= read -r pw || exit 10\n"
    "printf '%s' \"$pw\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 11\n"
    "gdbus wait --session --timeout 20 org.freedesktop.secrets || exit 12\n"
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "exec cat >/dev/null\n";

}  // namespace

KeyringSession::KeyringSession(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / "run");
  std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  int in[2], out[2];
  // O_CLOEXEC leaves the child only the copies made as descriptors 0 and 1; an inherited in[1]
  // would keep `cat` from seeing end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string log = (home_ / "session.log").string();
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env()) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* argv[] = {"dbus-run-session", "--", "sh", "-c", kScript, nullptr};
  int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With this copy of the write end open, the read loop below would wait forever on a script that
  // failed.
  close(out[1]);
  hold_ = in[1];
  if (rc != 0) {
    pid_ = -1;
  } else {
    const char password[] = "login-keyring-test\n";
    (void)!write(hold_, password, sizeof password - 1);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
  }
  close(out[0]);
}

KeyringSession::~KeyringSession() {
  if (hold_ >= 0) close(hold_);  // ends `cat`, so the session and the daemon with it
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string KeyringSession::log() const {
  std::ifstream in(home_ / "session.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> KeyringSession::env() const {
  std::map<std::string, std::string> e{
      {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", (home_ / "run").string()},
      {"XDG_DATA_HOME", (home_ / "share").string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
  };
  if (!address_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = address_;
  return e;
}

}  // namespace postvine::testing
