// The web view host's decisions, as pure functions over plain descriptions of what WebKit asks:
// where navigations may go, what becomes a download, what opens in the user's default
// applications, which dialogs and microphone requests are answered, and download file names.
//
// The rule behind all of them: the main frame never leaves the app origin, and only the main frame
// of the app origin is trusted with native powers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace postvine {

// An absolute URL split into the parts the decisions look at. `port` is -1 when none is written.
struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased
  int port = -1;
  std::string path, query, fragment;
};
std::optional<Url> parseUrl(std::string_view text);
// The first query item of that name, percent-decoded ("+" stays "+").
std::optional<std::string> queryItem(const Url& url, std::string_view name);

// The frame that asked for something, as the web process saw it.
struct FrameInfo {
  bool isMainFrame = false;
  std::string protocol;  // "https"
  std::string host;
  int port = 0;  // 0: the scheme's default
};
// The main frame of the app origin over https on the origin's port.
bool isTrusted(const FrameInfo& frame);
// https, the app's host, and no port or the origin's port.
bool isAppOrigin(std::string_view url);

// A path from outside (the URL scheme, action arguments): it begins with one "/", has no backslash
// and carries no scheme.
bool isSafePath(std::string_view path);

// Schemes handed to the default applications: http, https, mailto, tel, sms, facetime.
bool opensExternally(std::string_view url);

// Whether two absolute URLs share scheme, host and port (a missing port is the scheme's default).
bool sameOrigin(std::string_view a, std::string_view b);

// What the main frame may show: the app origin, and "about" documents (scheme exactly "about").
bool mainFrameMayShow(std::string_view url);

enum class NavigationTarget { mainFrame, subframe, none };
enum class NavigationKind { linkActivated, other };
struct NavigationRequest {
  std::optional<std::string> url;
  bool wantsDownload = false;
  NavigationTarget target = NavigationTarget::mainFrame;
  NavigationKind kind = NavigationKind::other;
};
enum class NavigationDecision { allow, cancel, download, openExternallyAndCancel };
NavigationDecision decideNavigation(const NavigationRequest& r);

enum class ResponseDecision { allow, download };
inline ResponseDecision decideResponse(bool canShowMimeType) {
  return canShowMimeType ? ResponseDecision::allow : ResponseDecision::download;
}

enum class NewWindowDecision { nothing, loadInThisView, openExternally };
NewWindowDecision decideNewWindow(const std::optional<std::string>& url);

// Alerts and confirms are shown for the main frame only (a subframe's alert completes at once,
// its confirm answers false).
inline bool showsScriptDialog(bool fromMainFrame) { return fromMainFrame; }

// The microphone alone, for a trusted frame; everything else is denied.
inline bool grantsMediaCapture(bool audio, bool video, const FrameInfo& frame) {
  return audio && !video && isTrusted(frame);
}

// Where a download is saved: the last component of the suggested name ("Download" when that is
// empty or hidden), then "name 2.ext", "name 3.ext", … until `exists` answers false.
std::filesystem::path downloadDestination(const std::filesystem::path& downloads, std::string_view suggested,
                                          const std::function<bool(const std::filesystem::path&)>& exists);

// The script that moves the page's router to `path` without a reload.
std::string pushStateScript(std::string_view path);

}  // namespace postvine
