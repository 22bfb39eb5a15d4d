// A D-Bus daemon of the test's own (the session configuration), ended when this goes: what a test
// puts in place of the session or system bus, so that it meets only its own peers there.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace postvine::gtk::testing {

struct PrivateBus {
  std::string address;  // empty when the daemon did not start
  pid_t pid = -1;
  PrivateBus() {
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!p) return;
    char line[512];
    if (fgets(line, sizeof line, p)) address = line;
    if (fgets(line, sizeof line, p)) pid = std::atoi(line);
    pclose(p);
    while (!address.empty() && address.back() == '\n') address.pop_back();
  }
  ~PrivateBus() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
};

}  // namespace postvine::gtk::testing
