// "Open at login" on the Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config)/autostart/<bundle id>.desktop that starts the application with
// "--hidden", the same launch mode a login-item launch gets.
//
// The executable's path is one argument of the entry's Exec key, escaped on two levels as the
// desktop-entry format reads it back: first as a quoted argument (inside double quotes `"`, `` ` ``,
// `$` and `\` take a backslash, and `%`, which would start a field code, is doubled), then as a
// value of the string type (every backslash doubled; tab, newline and carriage return as \t, \n,
// \r). A path that is not UTF-8 or holds another control character has no form there and is
// refused (EINVAL), leaving any entry as it was. A path holding "%" is handed to /bin/sh (see
// `autostartExec`).
#pragma once

#include <optional>
#include <string_view>

#include <filesystem>
#include <string>

#include "apps/mac/core/login_item.hpp"

namespace postvine::gtk {

class XdgLoginService : public LoginService {
 public:
  XdgLoginService(std::filesystem::path entry, std::string executable);
  static std::filesystem::path defaultEntry(const std::string& bundleID);
  bool isEnabled() override;
  pv::Result<void> setEnabled(bool on, long* errorCode) override;

 private:
  std::filesystem::path entry_;
  std::string executable_;
};

// The Exec value's form of one argument; none when `arg` has no form there.
std::optional<std::string> desktopExecArgument(std::string_view arg);
// The entry's Exec value for `executable` with "--hidden". A path holding "%" is run through
// /bin/sh, since GLib looks for the first program by its name before it reads "%%" as "%".
std::optional<std::string> autostartExec(const std::string& executable);

// The Linux counterpart of a copy installed in /Applications: one under /usr or /opt.
bool isInstalledCopy(const std::string& executable);

}  // namespace postvine::gtk
