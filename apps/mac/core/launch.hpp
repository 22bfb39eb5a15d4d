// Start-up decisions of the application delegate, as pure functions: the launch mode chosen from
// the command line, and the page path a "postvine" URL asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postvine {

enum class LaunchMode {
  hidden,  // load "/" with the window hidden and the application not activated
  quiet,   // load "/" and show the window in front without activating the application
  shown,   // showWindow without a path
};
// Whole-argument matches: "--hidden" (or a login-item launch) before "--quiet".
LaunchMode chooseLaunchMode(const std::vector<std::string>& args, bool launchedAtLogin);

// For a URL of the URL scheme: nullopt when it is not a "postvine" URL (ignored); otherwise the
// safe value of its first "path" query item, or an empty optional path (only show the window).
struct SchemeRequest {
  std::optional<std::string> path;
};
std::optional<SchemeRequest> schemeRequest(std::string_view url);

}  // namespace postvine
