#include "apps/mac/platform/xdg_login_service.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace postvine::gtk {

XdgLoginService::XdgLoginService(std::filesystem::path entry, std::string executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgLoginService::defaultEntry(const std::string& bundleID) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "/") / ".config";
  return base / "autostart" / (bundleID + ".desktop");
}

bool XdgLoginService::isEnabled() { return std::filesystem::exists(entry_); }

pv::Result<void> XdgLoginService::setEnabled(bool on, long* errorCode) {
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(entry_, ec);
    if (ec) *errorCode = ec.value();
    return ec ? pv::fail(ec.message()) : pv::Result<void>{};
  }
  std::filesystem::create_directories(entry_.parent_path(), ec);
  std::ofstream out(entry_, std::ios::trunc);
  // Exec quoting of the desktop-entry format: the path in double quotes, with \" \` \$ \\ escaped.
  std::string quoted = "\"";
  for (char c : executable_) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  out << "[Desktop Entry]\nType=Application\nName=Postvine\nExec=" << quoted
      << " --hidden\nX-GNOME-Autostart-enabled=true\n";
  out.close();
  if (!out) {
    *errorCode = errno ? errno : EIO;
    return pv::fail("cannot write the autostart entry");
  }
  return {};
}

bool isInstalledCopy(const std::string& executable) {
  return executable.starts_with("/usr/") || executable.starts_with("/opt/");
}

}  // namespace postvine::gtk
