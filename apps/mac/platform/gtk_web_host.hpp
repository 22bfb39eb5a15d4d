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
#pragma once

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
  // Use `make`: the host registers itself with the bridge as soon as it exists.
  static std::shared_ptr<GtkWebHost> make(WebKitWebContext* context);
  ~GtkWebHost() override;

  GtkWidget* widget() const;
  WebKitWebView* view() const { return view_; }
  std::function<void()> onLoad;
  // The address of the last document committed in the main frame; empty before the first.
  std::string committedUri;

  std::optional<std::string> currentUrl() const override;
  void evaluateScript(const std::string& script) override;
  bool isLoading() const override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  void executeEditingCommand(const char* command);

  // Sets the web context up once: the extension folder, downloads, and certificates that tests
  // trust for their local origin.
  static void configureContext(WebKitWebContext* context, const std::string& extensionDir);

 private:
  explicit GtkWebHost(WebKitWebContext* context);
  WebKitWebView* view_ = nullptr;
};

// Hands an address to the user's default application when its scheme is one of the six.
void openExternally(const std::string& url);
// Test-only: addresses for the default applications go to `opener` instead (none restores them).
void setExternalOpenerForTesting(std::function<void(const std::string&)> opener);

}  // namespace postvine::gtk
