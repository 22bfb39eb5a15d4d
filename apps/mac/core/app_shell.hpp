// The application delegate's logic over two ports: the main window and the web view host. The
// desktop back end forwards its events here (launch finished, URLs opened, reopen, page loaded,
// window closing) and implements the ports.
//
// Until launch has finished, URLs wait in arrival order; paths for a page that was requested but
// has not finished loading wait too, only the newest one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/mac/core/launch.hpp"
#include "apps/mac/core/native_bridge.hpp"

namespace postvine {

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Activates the application and makes the window key and front-most.
  virtual void showAndActivate() = 0;
  // Front-most without becoming key and without activating the application.
  virtual void orderFrontQuietly() = 0;
  virtual bool isVisible() const = 0;
};

class WebViewPort : public ScriptTarget {
 public:
  virtual bool isLoading() const = 0;
  // A fresh request with the default cache policy and the given time-out.
  virtual void loadUrl(const std::string& url) = 0;
  virtual void reload() = 0;
};

// `load` and `navigate` of the web view host.
class PageNavigator {
 public:
  explicit PageNavigator(WebViewPort& view) : view_(view) {}
  void load(std::string_view path);
  // Safe paths only; in-page through the history interface when the app page is shown and idle.
  void navigate(std::string_view path);

 private:
  WebViewPort& view_;
};

class AppShell {
 public:
  AppShell(WindowPort& window, WebViewPort& view) : window_(window), view_(view), nav_(view) {}

  // The end of start-up: choose the launch mode, start, then handle the URLs that came early.
  void finishLaunching(const std::vector<std::string>& args, bool launchedAtLogin);
  void openUrls(const std::vector<std::string>& urls);
  void showWindow(std::optional<std::string> path = std::nullopt);
  void reopen();
  void pageDidLoad();
  void reloadPage() { view_.reload(); }
  bool started() const { return started_; }

  // Called when the main window closes (the menu-bar item's still-running hint).
  std::function<void()> onWindowClosed;
  void windowWillClose() {
    if (onWindowClosed) onWindowClosed();
  }

 private:
  WindowPort& window_;
  WebViewPort& view_;
  PageNavigator nav_;
  bool started_ = false;
  bool pageLoaded_ = false;
  std::vector<std::string> earlyUrls_;
  std::optional<std::string> pendingPath_;
};

}  // namespace postvine
