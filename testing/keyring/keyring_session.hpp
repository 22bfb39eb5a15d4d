// A private Secret Service for tests that run the real helper tool: a session bus of its own
// (dbus-run-session) with a gnome-keyring-daemon whose HOME and XDG folders lie under the given
// folder, so the user's own keyrings are never seen. The login keyring is created and unlocked
// with a password given on the daemon's standard input; the session ends with this object (the
// script holds it open until its standard input closes, however the test process ends).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace postvine::testing {

class KeyringSession {
 public:
  explicit KeyringSession(std::filesystem::path home);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return !address_.empty(); }
  // DBUS_SESSION_BUS_ADDRESS of the session: what a helper run needs.
  const std::string& address() const { return address_; }
  // What the session wrote to its standard error (why it did not start).
  std::string log() const;
  // PATH, HOME, the XDG folders under HOME and, once ready, the bus address.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string address_;
};

}  // namespace postvine::testing
