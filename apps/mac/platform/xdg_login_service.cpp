/*
 * Turns opening at login on and off by writing or removing one file, whose presence is the whole
 * state. To turn it on, setEnabled gets the Exec value from autostartExec, which escapes the path
 * through desktopExecArgument, and only then touches the disk.
 */
#include "apps/mac/platform/xdg_login_service.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace postvine::gtk {

XdgLoginService::XdgLoginService(std::filesystem::path entry, std::string executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgLoginService::defaultEntry(const std::string& bundleID) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CONFIG_HOME counts as unset.
  std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "/") / ".config";
  return base / "autostart" / (bundleID + ".desktop");
}

bool XdgLoginService::isEnabled() { return std::filesystem::exists(entry_); }

pv::Result<void> XdgLoginService::setEnabled(bool on, long* errorCode) {
  std::error_code ec;
  if (!on) {
    // Removing an entry that does not exist sets no error, so turning it off twice succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec) *errorCode = ec.value();
    return ec ? pv::fail(ec.message()) : pv::Result<void>{};
  }
  auto exec = autostartExec(executable_);
  if (!exec) {
    *errorCode = EINVAL;
    return pv::fail("the application's path cannot be written into an autostart entry");
  }
  std::filesystem::create_directories(entry_.parent_path(), ec);
  std::ofstream out(entry_, std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Postvine\nExec=" << *exec << "\nX-GNOME-Autostart-enabled=true\n";
  // Closing flushes the buffered text, so a late write failure shows in the check below.
  out.close();
  if (!out) {
    *errorCode = errno ? errno : EIO;
    return pv::fail("cannot write the autostart entry");
  }
  return {};
}

std::optional<std::string> desktopExecArgument(std::string_view arg) {
  if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) return std::nullopt;
  std::string quoted = "\"";  // the argument level
  for (char c : arg) {
    // Bytes of multi-byte characters are 0x80 and above; as unsigned values they do not fall into
    // the control range.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;  // the string-type level
  // This pass also doubles the backslashes the first one added: a dollar sign becomes \$ there and
  // \\$ here.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\t': value += "\\t"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::optional<std::string> autostartExec(const std::string& executable) {
  // Escaped before the "%" check, so both forms refuse the same paths.
  auto program = desktopExecArgument(executable);
  if (!program) return std::nullopt;
  if (executable.find('%') == std::string::npos) return *program + " --hidden";
  // GLib looks for the program named first before it reads "%%" as "%", so it would not find
  // this one: a shell started by its plain path runs it, and arguments after the first are
  // read in full.
  return "/bin/sh -c " + *desktopExecArgument("exec \"$0\" \"$@\"") + " " + *program + " --hidden";
}

bool isInstalledCopy(const std::string& executable) {
  return executable.starts_with("/usr/") || executable.starts_with("/opt/");
}

}  // namespace postvine::gtk
