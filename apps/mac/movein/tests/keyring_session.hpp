// A private Secret Service for tests that run the real helper tool: a session bus of its own
// (dbus-run-session) with a gnome-keyring-daemon whose login keyring lives under a fresh folder,
// so the user's own keyrings are never seen. The keyring is created and unlocked with a password
// on the daemon's standard input; the session ends when this object closes its pipe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace postvine::movein::test {

class KeyringSession {
 public:
  explicit KeyringSession(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const std::string script =
        "export HOME='" + dir.string() + "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' XDG_DATA_HOME='" +
        (dir / "share").string() +
        "'\n"
        "IFS= read -r pw || exit 10\n"
        "printf '%s' \"$pw\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 11\n"
        "gdbus wait --session --timeout 20 org.freedesktop.secrets || exit 12\n"
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
        "exec cat >/dev/null\n";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "session.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    hold_ = in[1];
    if (rc == 0) {
      const char password[] = "movein-keyring-test\n";
      (void)!write(hold_, password, sizeof password - 1);
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    } else {
      pid_ = -1;
    }
    close(out[0]);
  }
  ~KeyringSession() {
    if (hold_ >= 0) close(hold_);  // ends `cat`, and the session with the daemon
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // The session bus's address: what a helper run needs in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string address_;
};

}  // namespace postvine::movein::test
