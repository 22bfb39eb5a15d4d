#include "apps/mac/platform/gtk_web_host.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/native_bridge.hpp"
#include "apps/mac/core/web_policy.hpp"

namespace postvine::gtk {
namespace {

constexpr const char* kMarkScript = "document.documentElement.dataset.pvNative = 'mac';";

GtkWebHost* hostOf(gpointer data) { return static_cast<GtkWebHost*>(data); }

std::optional<std::string> requestUri(WebKitURIRequest* req) {
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

FrameInfo frameFromUri(bool isMain, const std::string& uri) {
  FrameInfo f;
  f.isMainFrame = isMain;
  if (auto u = parseUrl(uri)) {
    f.protocol = u->scheme;
    f.host = u->host;
    f.port = u->port < 0 ? 0 : u->port;
  }
  return f;
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto url = requestUri(webkit_navigation_action_get_request(action));
      bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      // The target frame is unknown here: a link is decided as the frame-independent part of the
      // rules allow, every other navigation waits for its response (main frame) or goes ahead.
      NavigationRequest r{url, false, NavigationTarget::subframe, link ? NavigationKind::linkActivated : NavigationKind::other};
      if (url && isAppOrigin(*url)) r.target = NavigationTarget::mainFrame;
      switch (decideNavigation(r)) {
        case NavigationDecision::allow: webkit_policy_decision_use(decision); break;
        case NavigationDecision::download: webkit_policy_decision_download(decision); break;
        case NavigationDecision::openExternallyAndCancel: openExternally(*url); [[fallthrough]];
        case NavigationDecision::cancel: webkit_policy_decision_ignore(decision); break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      auto url = requestUri(webkit_navigation_action_get_request(action));
      switch (decideNewWindow(url)) {
        case NewWindowDecision::loadInThisView: hostOf(data)->loadUrl(*url); break;
        case NewWindowDecision::openExternally: openExternally(*url); break;
        case NewWindowDecision::nothing: break;
      }
      webkit_policy_decision_ignore(decision);  // the host never makes a new view
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        auto url = requestUri(webkit_response_policy_decision_get_request(rd));
        NavigationRequest r{url, false, NavigationTarget::mainFrame, NavigationKind::other};
        if (decideNavigation(r) != NavigationDecision::allow) {
          if (url && opensExternally(*url)) openExternally(*url);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      if (decideResponse(webkit_response_policy_decision_is_mime_type_supported(rd)) == ResponseDecision::download) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default: return FALSE;
  }
}

// WebKitGTK ends a failed load with "finished" too; only a load that did not fail is a finished
// navigation for `onLoad`.
void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* host = hostOf(data);
  if (event == WEBKIT_LOAD_STARTED) host->loadFailedSinceStart = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    host->committedUri = uri ? uri : "";
    host->loadCommittedOrEnded();
  }
  if (event == WEBKIT_LOAD_FINISHED && !host->loadFailedSinceStart && host->onLoad) host->onLoad();
}

// A main-frame load that failed before a response could be decided on: a scheme WebKit cannot
// load (mailto:, tel:, sms:, or any unknown one, set through location or a form rather than a
// link), or an outside address that could not be reached. The navigation rules would have
// cancelled it, handing the six schemes to their applications; WebKit would instead put its error
// page where the app's page is. Loads refused by the response rules fail as "interrupted by
// policy change", which shows no error page and was already handled.
gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, const char* failingUri, GError* error, gpointer data) {
  // A cancelled load may be the one that a new load replaced, whose failure can arrive after the
  // new load has started: it neither marks nor ends the new one. (The time-out marks its own stop.)
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    hostOf(data)->loadFailedSinceStart = true;
    hostOf(data)->loadCommittedOrEnded();
  }
  if (!failingUri || g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  if (mainFrameMayShow(failingUri)) return FALSE;  // the app's own page failed: WebKit says so
  openExternally(failingUri);
  return TRUE;
}

void processTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  Log::app().error("web content process ended; reloading");
  webkit_web_view_reload(view);
}

gboolean permissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Subframes cannot ask (the extension removes getUserMedia there); the shown document is the
    // main frame's.
    FrameInfo frame = frameFromUri(true, hostOf(data)->currentUrl().value_or(""));
    if (grantsMediaCapture(webkit_user_media_permission_is_for_audio_device(media),
                           webkit_user_media_permission_is_for_video_device(media), frame)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), NativeBridge::handlerName) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bss)"))) return TRUE;
  gboolean isMain = FALSE;
  const char* origin = nullptr;
  const char* json = nullptr;
  g_variant_get(params, "(b&s&s)", &isMain, &origin, &json);
  auto body = parseJson(json);
  auto self = hostOf(data)->shared_from_this();
  NativeBridge::shared().receive(NativeBridge::handlerName, body ? *body : Any(), frameFromUri(isMain, origin), self);
  return TRUE;
}

GtkWidget* createView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean decideDestination(WebKitDownload* download, const char* suggested, gpointer) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path downloads = dir ? dir : std::filesystem::path(g_get_home_dir()) / "Downloads";
  auto path = downloadDestination(downloads, suggested ? suggested : "",
                                  [](const std::filesystem::path& p) { return std::filesystem::exists(p); });
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri) webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void downloadFailed(WebKitDownload*, GError*, gpointer) { Log::app().error("download failed"); }

void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), nullptr);
}

std::function<void(const std::string&)>& externalOpener() {
  static std::function<void(const std::string&)> opener;
  return opener;
}

}  // namespace

void openExternally(const std::string& url) {
  if (!opensExternally(url)) return;
  if (externalOpener()) return externalOpener()(url);
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

void setExternalOpenerForTesting(std::function<void(const std::string&)> opener) {
  externalOpener() = std::move(opener);
}

void GtkWebHost::configureContext(WebKitWebContext* context, const std::string& extensionDir) {
  webkit_web_context_set_web_extensions_directory(context, extensionDir.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(downloadStarted), nullptr);
}

std::shared_ptr<GtkWebHost> GtkWebHost::make(WebKitWebContext* context, Settings settings) {
  std::shared_ptr<GtkWebHost> host(new GtkWebHost(context, settings));
  NativeBridge::shared().attach(host);
  return host;
}

GtkWebHost::GtkWebHost(WebKitWebContext* context, Settings s) : settings_(s) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* mark = webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, mark);
  webkit_user_script_unref(mark);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_ref_sink(view_);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_user_agent_with_application_details(settings, "PostvineMac", AppConfig::version().c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(processTerminated), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(permissionRequest), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(userMessage), this);
  g_signal_connect(view_, "create", G_CALLBACK(createView), this);
}

GtkWebHost::~GtkWebHost() {
  loadCommittedOrEnded();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

GtkWidget* GtkWebHost::widget() const { return GTK_WIDGET(view_); }

std::optional<std::string> GtkWebHost::currentUrl() const {
  // The view's URI runs ahead of what is shown: it takes a navigation's address when the
  // navigation starts and keeps it when the navigation is refused. It is the shown document's
  // as long as it stays on that document's origin (a same-document change of path, a load within
  // the origin); before anything was committed it is the requested page.
  const char* uri = webkit_web_view_get_uri(view_);
  std::string now = uri ? uri : "";
  if (!committedUri.empty() && !sameOrigin(now, committedUri)) return committedUri;
  if (now.empty()) return std::nullopt;
  return now;
}

void GtkWebHost::evaluateScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool GtkWebHost::isLoading() const { return webkit_web_view_is_loading(view_); }

void GtkWebHost::loadUrl(const std::string& url) {
  WebKitURIRequest* req = webkit_uri_request_new(url.c_str());
  webkit_web_view_load_request(view_, req);
  g_object_unref(req);
  loadCommittedOrEnded();
  auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, settings_.loadTimeout.count()));
  loadTimer_ = g_timeout_add(ms, +[](gpointer data) -> gboolean {
    auto* self = hostOf(data);
    self->loadTimer_ = 0;
    // What still loads uncommitted is the timed load, or a navigation that replaced it unanswered.
    if (webkit_web_view_is_loading(self->view())) {
      Log::app().error("page load timed out");
      self->loadFailedSinceStart = true;
      webkit_web_view_stop_loading(self->view());
    }
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkWebHost::loadCommittedOrEnded() {
  if (loadTimer_) g_source_remove(loadTimer_);
  loadTimer_ = 0;
}

void GtkWebHost::reload() { webkit_web_view_reload(view_); }

void GtkWebHost::executeEditingCommand(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

}  // namespace postvine::gtk
