/*
 * Chooses the start-up mode from the arguments and turns a URL into a page request, passing on
 * only a path that `isSafePath` accepts.
 */
#include "apps/mac/core/launch.hpp"

#include <algorithm>

#include "apps/mac/core/web_policy.hpp"

namespace postvine {

LaunchMode chooseLaunchMode(const std::vector<std::string>& args, bool launchedAtLogin) {
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  if (has("--hidden") || launchedAtLogin) return LaunchMode::hidden;
  if (has("--quiet")) return LaunchMode::quiet;
  return LaunchMode::shown;
}

std::optional<SchemeRequest> schemeRequest(std::string_view url) {
  // The scheme is compared as written: "Postvine:" is not ours.
  if (!url.starts_with("postvine:")) return std::nullopt;
  auto u = parseUrl(url);
  if (!u) return std::nullopt;
  SchemeRequest r;
  // A missing or refused path still yields a request, with `path` empty, so the caller can tell it
  // from a foreign URL.
  if (auto p = queryItem(*u, "path"); p && isSafePath(*p)) r.path = *p;
  return r;
}

}  // namespace postvine
