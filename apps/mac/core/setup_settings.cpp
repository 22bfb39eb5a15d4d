/*
 * Builds settings addresses and passes them to one opener shared by the process, which a mutex
 * guards against being replaced while it is read.
 */
#include "apps/mac/core/setup_settings.hpp"

#include <mutex>

namespace postvine {
namespace {

std::mutex mu;
std::function<void(const std::string&)>& opener() {
  static std::function<void(const std::string&)> o;
  return o;
}

}  // namespace

std::string SetupSettings::privacyURL(std::string_view anchor) {
  return "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor);
}

const std::string& SetupSettings::usersAndGroups() {
  static const std::string url = "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension";
  return url;
}

void SetupSettings::open(const std::string& url) {
  std::function<void(const std::string&)> o;
  {
    // Copied under the lock but called after its release, so an opener that itself calls `open` or
    // `setOpener` doesn't deadlock.
    std::lock_guard lk(mu);
    o = opener();
  }
  if (o) o(url);
}

void SetupSettings::setOpener(std::function<void(const std::string&)> o) {
  std::lock_guard lk(mu);
  opener() = std::move(o);
}

}  // namespace postvine
