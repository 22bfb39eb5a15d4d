/*
 * Builds the guide's window around a web view, screens the page's navigation and passes its
 * messages on. `build` comes first: until it has run, `setFrame`, `bringUp`, `orderOut` and
 * `evaluate` do nothing. `bringUp` and `fadeOut` share `fadeTimer_`, which is 0 when no fade runs,
 * so that a newer call can stop an older fade. Frames come in and screens go out with y pointing
 * up, both turned over the same monitor height.
 */
#include "apps/mac/platform/gtk_guide_panel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace postvine::gtk {
namespace {

using G = GuideGeometry;

// The bottom edge of monitor 0 in GDK's y-down coordinates, or 0 without a monitor. `setFrame` and
// `screens` must both use this value, or a frame worked out from `screens` would land at the wrong
// height.
int firstMonitorHeight() {
  GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0);
  if (!m) return 0;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  return r.y + r.height;
}

// With h = 1080, a work area at y 0 and 1040 high gets y = 1080 - 1040 = 40, its lower edge above
// a 40-pixel bar.
Rect upward(const GdkRectangle& r, int h) {
  return {double(r.x), double(h - (r.y + r.height)), double(r.width), double(r.height)};
}

// Returning FALSE leaves other decisions, such as those on responses, to WebKit's default. New
// windows are refused whatever their address.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && Guide::allowsNavigation(uri))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* panel = static_cast<GtkGuidePanel*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The JSON text belongs to us and is freed before the callback runs. Text that does not parse is
  // dropped silently.
  char* json = jsc_value_to_json(value, 0);
  if (!json) return;
  auto parsed = parseJson(json);
  g_free(json);
  if (parsed && panel->onMessage) panel->onMessage(*parsed);
}

}  // namespace

// State of one running fade. The timer source owns it and deletes it through its destroy notify,
// whether the fade ends or is removed early.
struct GtkGuidePanel::Fade {
  GtkGuidePanel* panel;
  std::function<void()> done;
  int step = 0;
  static constexpr int steps = 6;  // 6 × 20 ms = 0.12 s
};

GtkGuidePanel::~GtkGuidePanel() {
  // The timer goes first, since its callback uses the panel and its window.
  if (fadeTimer_) g_source_remove(fadeTimer_);
  if (window_) gtk_widget_destroy(window_);
}

void GtkGuidePanel::build() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, "Postvine Guide");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_default_size(w, int(G::width), int(G::height));
  gtk_widget_set_app_paintable(window_, TRUE);
  // A visual with alpha must be set before the window is realized. Together with the clear web
  // background it lets the desktop show through; without one the default visual stays.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
  gtk_window_set_hide_titlebar_when_maximized(w, TRUE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler name is registered, so no early message is lost. The signal's
  // detail must match that name.
  g_signal_connect(content, "script-message-received::guide", G_CALLBACK(messageReceived), this);
  webkit_user_content_manager_register_script_message_handler(content, "guide");
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  std::error_code ec;
  // A missing page leaves the view empty; the error code keeps the check from throwing.
  if (std::filesystem::is_regular_file(page_, ec)) {
    GFile* file = g_file_new_for_path(page_.c_str());
    char* uri = g_file_get_uri(file);
    webkit_web_view_load_uri(view_, uri);  // a file URL: it may load what sits beside it
    g_free(uri);
    g_object_unref(file);
  }
}

bool GtkGuidePanel::visible() const { return window_ && gtk_widget_get_visible(window_); }

void GtkGuidePanel::setFrame(const Rect& frame, bool) {
  if (!window_) return;
  int h = firstMonitorHeight();
  // GTK wants the top edge: with h = 1080, y = 788 and height 252 it is 1080 - 1040 = 40.
  gtk_window_move(GTK_WINDOW(window_), int(frame.x), int(h - (frame.y + frame.height)));
  gtk_window_resize(GTK_WINDOW(window_), int(frame.width), int(frame.height));
}

void GtkGuidePanel::bringUp() {
  if (!window_) return;
  if (fadeTimer_) {
    g_source_remove(fadeTimer_);  // its completion is dropped: a newer show owns the panel
    fadeTimer_ = 0;
  }
  // A stopped fade may have left the window half clear, for example at 0.5 after three steps.
  gtk_widget_set_opacity(window_, 1);
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkGuidePanel::fadeOut(std::function<void()> done) {
  if (fadeTimer_) g_source_remove(fadeTimer_);
  auto* fade = new Fade{this, std::move(done)};
  fadeTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Fade*>(p);
        ++f->step;
        gtk_widget_set_opacity(f->panel->window_, 1.0 - double(f->step) / Fade::steps);
        if (f->step < Fade::steps) return G_SOURCE_CONTINUE;
        // Cleared before the completion runs, because that may call `bringUp` or `fadeOut`, which
        // would otherwise remove this finishing source.
        f->panel->fadeTimer_ = 0;
        auto done = std::move(f->done);
        if (done) done();
        return G_SOURCE_REMOVE;
      },
      fade, [](gpointer p) { delete static_cast<Fade*>(p); });
}

void GtkGuidePanel::orderOut() {
  if (!window_) return;
  gtk_widget_hide(window_);
  // Restored after hiding, so the faded window does not flash and the next show starts opaque.
  gtk_widget_set_opacity(window_, 1);
}

void GtkGuidePanel::evaluate(const std::string& script) {
  if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

GuideScreens GtkGuidePanel::screens() const {
  GuideScreens out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int h = firstMonitorHeight();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle frame, work;
    gdk_monitor_get_geometry(m, &frame);
    gdk_monitor_get_workarea(m, &work);
    // Taken before the push, so the size is the index this monitor is about to get.
    if (m == primary) out.main = out.screens.size();
    out.screens.push_back({upward(frame, h), upward(work, h)});
  }
  return out;
}

}  // namespace postvine::gtk
