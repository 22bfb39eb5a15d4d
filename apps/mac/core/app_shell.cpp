/*
 * Decides when the main window appears and which page it shows. URLs from the system pass through
 * openUrls, which holds them until launch has finished, and then through showWindow, which
 * navigates, loads or sets the path aside until pageDidLoad. Once the first page has loaded,
 * pageLoaded_ stays true and later paths go straight to the navigator.
 */
#include "apps/mac/core/app_shell.hpp"

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/web_policy.hpp"

namespace postvine {

void PageNavigator::load(std::string_view path) { view_.loadUrl(AppConfig::url(path)); }

void PageNavigator::navigate(std::string_view path) {
  if (!isSafePath(path)) return;
  auto url = view_.currentUrl();
  // Pushing a history entry keeps the running page and its state, but it needs an app page that
  // has finished loading; otherwise a full load is made.
  if (url && isAppOrigin(*url) && !view_.isLoading()) {
    view_.evaluateScript(pushStateScript(path));
  } else {
    load(path);
  }
}

void AppShell::finishLaunching(const std::vector<std::string>& args, bool launchedAtLogin) {
  switch (chooseLaunchMode(args, launchedAtLogin)) {
    case LaunchMode::hidden: nav_.load("/"); break;
    case LaunchMode::quiet:
      nav_.load("/");
      window_.orderFrontQuietly();
      break;
    case LaunchMode::shown: showWindow(); break;
  }
  // Must come before openUrls, which would otherwise put the early URLs back in the queue.
  started_ = true;
  auto early = std::move(earlyUrls_);
  earlyUrls_.clear();
  openUrls(early);
}

void AppShell::openUrls(const std::vector<std::string>& urls) {
  if (!started_) {
    earlyUrls_.insert(earlyUrls_.end(), urls.begin(), urls.end());
    return;
  }
  for (const auto& u : urls) {
    // A URL that yields no request is skipped without showing the window.
    if (auto req = schemeRequest(u)) showWindow(req->path);
  }
}

void AppShell::showWindow(std::optional<std::string> path) {
  if (view_.currentUrl()) {
    if (path) {
      if (pageLoaded_) {
        nav_.navigate(*path);
      } else {
        // Overwrites an earlier waiting path, so only the newest is opened.
        pendingPath_ = *path;
      }
    }
  } else {
    nav_.load(path.value_or("/"));
  }
  window_.showAndActivate();
}

void AppShell::reopen() {
  if (started_) showWindow();
}

void AppShell::pageDidLoad() {
  pageLoaded_ = true;
  if (pendingPath_) {
    auto p = std::move(*pendingPath_);
    // Cleared before navigating, so a later page load does not open the same path again.
    pendingPath_.reset();
    nav_.navigate(p);
  }
}

}  // namespace postvine
