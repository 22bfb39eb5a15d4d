/*
 * Probes file access by opening and closing the path, and forwards guide and restart requests to
 * optional callbacks.
 */
#include "apps/mac/platform/linux_permissions.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace postvine::gtk {

int LinuxPermissions::openForReading(const std::string& path) {
  // O_NONBLOCK keeps a FIFO that has no writer from blocking the probe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string LinuxPermissions::homeDirectory() {
  if (!s_.home.empty()) return s_.home;
  // An empty HOME counts as unset; with no passwd entry either, the result is empty.
  if (const char* h = getenv("HOME"); h && *h) return h;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

void LinuxPermissions::showGuide(PermissionGuide guide) {
  if (s_.showGuide) s_.showGuide(std::move(guide));
}

void LinuxPermissions::restartBridgeAgent() {
  if (s_.restartBridgeAgent) s_.restartBridgeAgent();
}

}  // namespace postvine::gtk
