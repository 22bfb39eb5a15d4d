// The System Settings addresses that the permission guide and keep-awake send the user to, and
// the call that opens one. The addresses are fixed texts joined without escaping: the only
// anchors passed are the four privacy anchors, each of which forms a valid address. Opening goes
// through the desktop's URL opener (set at start-up); its outcome is not reported.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace postvine {

class SetupSettings {
 public:
  static std::string privacyURL(std::string_view anchor);
  static const std::string& usersAndGroups();
  static void open(const std::string& url);
  // Where `open` hands its URL; the default drops it.
  static void setOpener(std::function<void(const std::string&)> opener);
};

}  // namespace postvine
