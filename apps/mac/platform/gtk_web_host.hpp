// The web view host on WebKitGTK: one WebKitWebView configured for the page bridge, with the
// host's navigation, response, new-window, permission and download rules.
//
// WebKitGTK's policy decisions do not say which frame a navigation targets, but its response
// decisions say whether the response is the main frame's main resource. So links are decided when
// they are activated, and the main frame is kept on the app origin when its response arrives:
// a main-frame response from anywhere else is ignored (and the address handed to the default
// application when its scheme is one of the six). A main-frame navigation that never gets a
// response (mailto: through location, an unreachable outside host) is caught when it fails, before
// WebKit's error page would replace the app's page. Native messages arrive from the web-process
// extension, which only the main frame can reach, with the security origin of its document; the
// bridge's replies and events go to the document that is shown (`currentUrl`), not to the address
// of a navigation still under way or refused.
//
// A page load that the host starts (`loadUrl`, and a new-window request shown in this view) gets
// `Settings::loadTimeout`: WebKitGTK has no per-request time-out, so the host times it and stops
// the load when the main frame has committed nothing by then. A stopped load fails as a
// cancelled one: no error page, `onLoad` is not called (for no failed load), and a later load
// starts afresh. Once the
// page commits (its response is arriving) the timer is off; a navigation that the page starts
// itself is not timed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/mac/core/app_shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace postvine::gtk {

class GtkWebHost : public WebViewPort, public std::enable_shared_from_this<GtkWebHost> {
 public:
  struct Settings {
    std::chrono::milliseconds loadTimeout = std::chrono::seconds(60);
  };
  // Use `make`: the host registers itself with the bridge as soon as it exists.
  static std::shared_ptr<GtkWebHost> make(WebKitWebContext* context, Settings settings);
  static std::shared_ptr<GtkWebHost> make(WebKitWebContext* context) { return make(context, Settings()); }
  ~GtkWebHost() override;

  GtkWidget* widget() const;
  WebKitWebView* view() const { return view_; }
  std::function<void()> onLoad;
  // The address of the last document committed in the main frame; empty before the first.
  std::string committedUri;
  // The main frame's current load has failed (set by the view's handlers).
  bool loadFailedSinceStart = false;

  std::optional<std::string> currentUrl() const override;
  void evaluateScript(const std::string& script) override;
  bool isLoading() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void executeEditingCommand(const char* command);
  // The load timer's ends (the view's signal handlers call them).
  void loadCommittedOrEnded();

  // Sets the web context up once: the extension folder, downloads, and certificates that tests
  // trust for their local origin.
  static void configureContext(WebKitWebContext* context, const std::string& extensionDir);

 private:
  GtkWebHost(WebKitWebContext* context, Settings s);
  Settings settings_;
  WebKitWebView* view_ = nullptr;
  unsigned loadTimer_ = 0;  // the GLib source of the running load's time-out; 0 when none
};

// Hands an address to the user's default application when its scheme is one of the six.
void openExternally(const std::string& url);
// Test-only: addresses for the default applications go to `opener` instead (none restores them).
void setExternalOpenerForTesting(std::function<void(const std::string&)> opener);

}  // namespace postvine::gtk
