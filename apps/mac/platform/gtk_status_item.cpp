/*
 * Shows the app in the system tray and supplies the windows that belong to it: the web panel, the
 * small hint, the context menu and the launcher's count badge. Clicks on the icon go to the object
 * behind `bar()`, which may be absent, and chosen menu entries other than quit go there too.
 * `gtkMenuBarPorts` hands out the icon together with factories for the panel and the hint.
 * Rectangles cross this boundary with y pointing up and are turned over the root window's height
 * in both directions, so the two conversions cancel out.
 */
#include "apps/mac/platform/gtk_status_item.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/platform/gtk_web_host.hpp"
#include "apps/mac/platform/vine_icon.hpp"

namespace postvine::gtk {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon: see the header for why

constexpr int kIconPixels = 36;

int rootHeight() { return gdk_window_get_height(gdk_get_default_root_window()); }

// With a root height of 1080, an icon at y 0 and 24 high gets y = 1080 - 24 = 1056.
Rect upward(const GdkRectangle& r) {
  return {double(r.x), double(rootHeight() - (r.y + r.height)), double(r.width), double(r.height)};
}

// The icon with the count title drawn in a badge at its top right.
GdkPixbuf* iconPixbuf(const std::string& title) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconPixels, kIconPixels);
  cairo_t* cr = cairo_create(s);
  drawVineIcon(cr, kIconPixels);
  // " 3" becomes "3". An empty title, or one of just the space, gives no badge; the emptiness
  // check matters because `substr(1)` throws on an empty string.
  std::string text = title.empty() ? "" : title.substr(1);  // the title starts with a space
  if (!text.empty()) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 13);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    // The badge is at least 16 wide and grows leftwards from the right edge: text 7 wide gives w =
    // 16 and x = 20, text 20 wide gives w = 26 and x = 10.
    double w = std::max(ext.width + 6, 16.0), x = kIconPixels - w;
    cairo_set_source_rgb(cr, 0.86, 0.15, 0.15);
    cairo_rectangle(cr, x, 0, w, 16);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Cairo places text by its baseline origin, so the bearings are taken off to centre the ink.
    // With a y bearing of -9 and height 9 the baseline is 8 + 9 - 4.5 = 12.5, and the ink spans
    // 3.5 to 12.5 around the badge's middle at 8.
    cairo_move_to(cr, x + (w - ext.width) / 2 - ext.x_bearing, 8 - ext.y_bearing - ext.height / 2);
    cairo_show_text(cr, text.c_str());
  }
  cairo_destroy(cr);
  // The pixels are copied, so the surface can go at once. The caller owns the returned pixbuf and
  // must unref it.
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, kIconPixels, kIconPixels);
  cairo_surface_destroy(s);
  return pb;
}

void onActivate(GtkStatusIcon*, gpointer data) {
  if (auto* bar = static_cast<GtkStatusItem*>(data)->bar()) bar->clicked(false);
}

// The button and time that GTK passes are not used; `popUpMenu` asks for the current event time
// itself.
void onPopup(GtkStatusIcon*, guint, guint, gpointer data) {
  if (auto* bar = static_cast<GtkStatusItem*>(data)->bar()) bar->clicked(true);
}

// Holds a copy of the entry, because the list given to `popUpMenu` may be gone by the time the
// user picks. The signal connection owns it.
struct MenuChoice {
  GtkStatusItem* item;
  ContextMenuItem choice;
};

void onMenuItem(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<MenuChoice*>(data);
  // Quit goes straight to the application, so it works even when there is no bar.
  if (c->choice.kind == ContextMenuItem::Kind::quit) return g_application_quit(G_APPLICATION(c->item->app()));
  if (auto* bar = c->item->bar()) bar->perform(c->choice);
}

// A borderless window around a web host. Its signal handlers are connected once and look up the
// callbacks when an event comes, so installing or removing monitors only swaps the two functions.
class GtkPanel : public PanelPort {
 public:
  explicit GtkPanel(WebKitWebContext* context) : host_(GtkWebHost::make(context)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps the pointer valid until the destructor, even after GTK has destroyed
    // the window.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_stick(w);  // on every workspace
    gtk_window_set_default_size(w, int(MenuBar::panelWidth), int(MenuBar::panelHeight));
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_show(host_->widget());
    // A close request hides the window, so the panel and its page can be shown again.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    // Loss of focus stands for a click outside. FALSE lets GTK go on with its own focus handling.
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(p);
                       if (self->outsideClick_) self->outsideClick_();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkPanel*>(p);
                       if (!self->key_) return FALSE;
                       KeyPress k;
                       // Escape is passed on as 53, the other keys as their raw hardware code.
                       k.keyCode = e->keyval == GDK_KEY_Escape ? 53 : int(e->hardware_keycode);
                       // Lower-cased, so Shift+A arrives as "a" with the shift flag set.
                       // Characters outside ASCII leave the text unset.
                       guint32 ch = gdk_keyval_to_unicode(gdk_keyval_to_lower(e->keyval));
                       if (ch > 0 && ch < 128) k.charsIgnoringMods = std::string(1, char(ch));
                       // The desktop's command key is Control.
                       if (e->state & GDK_CONTROL_MASK) k.modifiers |= KeyPress::command;
                       if (e->state & GDK_SHIFT_MASK) k.modifiers |= KeyPress::shift;
                       if (e->state & GDK_MOD1_MASK) k.modifiers |= KeyPress::option;
                       if (e->state & GDK_LOCK_MASK) k.modifiers |= KeyPress::capsLock;
                       // Control already stands for command, so Super takes the place of control.
                       if (e->state & GDK_SUPER_MASK) k.modifiers |= KeyPress::control;
                       // TRUE stops the key here; otherwise it goes on to the web page.
                       return self->key_(k) ? TRUE : FALSE;
                     }),
                     this);
  }
  ~GtkPanel() override {
    // Destroyed while our reference still holds it, then released. The web host is a member and
    // goes only after this body.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  void setFrame(const Rect& f) override {
    gtk_window_resize(GTK_WINDOW(window_), int(f.width), int(f.height));
    gtk_window_move(GTK_WINDOW(window_), int(f.x), int(rootHeight() - (f.y + f.height)));
  }
  // Set at once; the completion follows after the animation's time.
  void animateAlpha(double to, std::chrono::milliseconds over, std::function<void()> done) override {
    setAlpha(to);
    // Without a completion no timer is needed. Otherwise the function moves to the heap to outlive
    // this call, and the timer's destroy notify frees it after its single run.
    if (!done) return;
    auto* fn = new std::function<void()>(std::move(done));
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(over.count()),
                       +[](gpointer p) -> gboolean {
                         (*static_cast<std::function<void()>*>(p))();
                         return G_SOURCE_REMOVE;
                       },
                       fn, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void setAlpha(double a) override {
    // `alpha` answers this stored value, not the widget's opacity, which GTK rounds.
    alpha_ = a;
    gtk_widget_set_opacity(window_, a);
  }
  double alpha() const override { return alpha_; }
  // Presenting also asks for keyboard focus, which the key handler and the focus-loss handler
  // depend on.
  void orderFront() override { gtk_window_present(GTK_WINDOW(window_)); }
  void orderOut() override { gtk_widget_hide(window_); }
  bool isVisible() const override { return gtk_widget_get_visible(window_); }
  void loadPage(const std::string& path) override { host_->loadUrl(AppConfig::url(path)); }
  ScriptTarget& webView() override { return *host_; }
  void installMonitors(std::function<void()> outsideClick, std::function<bool(const KeyPress&)> key) override {
    outsideClick_ = std::move(outsideClick);
    key_ = std::move(key);
  }
  void removeMonitors() override {
    outsideClick_ = nullptr;
    key_ = nullptr;
  }

 private:
  std::shared_ptr<GtkWebHost> host_;
  GtkWidget* window_;
  double alpha_ = 1;
  std::function<void()> outsideClick_;
  std::function<bool(const KeyPress&)> key_;
};

// A small clickable note. `window_` is set only while it is shown, and `dismiss` clears it.
class GtkHint : public HintPort {
 public:
  void show(const Rect& f, std::function<void()> clicked) override {
    clicked_ = std::move(clicked);
    // A popup window bypasses the window manager, so it appears undecorated and at the position
    // asked for.
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_default_size(GTK_WINDOW(window_), int(f.width), int(f.height));
    gtk_window_move(GTK_WINDOW(window_), int(f.x), int(rootHeight() - (f.y + f.height)));
    // Boxes and labels have no input window of their own; the event box receives the clicks for
    // them.
    GtkWidget* events = events_ = gtk_event_box_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_margin_start(box, 16);
    gtk_widget_set_margin_top(box, 12);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<span weight=\"semibold\">Still running \u2191</span>");
    GtkWidget* body = gtk_label_new("Messages keep syncing.");
    gtk_style_context_add_class(gtk_widget_get_style_context(body), "dim-label");
    for (GtkWidget* l : {title, body}) {
      gtk_widget_set_halign(l, GTK_ALIGN_START);
      gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(events), box);
    gtk_container_add(GTK_CONTAINER(window_), events);
    g_signal_connect(events, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkHint*>(p);
                       if (self->clicked_) self->clicked_();
                       return TRUE;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  void dismiss() override {
    // Makes a repeated call harmless, so the destructor can dismiss again.
    if (!window_) return;
    // The window outlives this port by the fade's 0.2 seconds; clicks in that time reach nothing.
    g_signal_handlers_disconnect_by_data(events_, this);
    // The timer gets the bare widget and no longer needs this object, which may be gone before it
    // fires.
    GtkWidget* w = std::exchange(window_, nullptr);
    gtk_widget_set_opacity(w, 0);
    g_timeout_add(200, +[](gpointer p) -> gboolean {
      gtk_widget_destroy(GTK_WIDGET(p));
      return G_SOURCE_REMOVE;
    }, w);
  }
  ~GtkHint() override { dismiss(); }

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* events_ = nullptr;
  std::function<void()> clicked_;
};

}  // namespace

GtkStatusItem::GtkStatusItem(GtkApplication* app) : app_(app) {
  GdkPixbuf* pb = iconPixbuf("");
  icon_ = gtk_status_icon_new_from_pixbuf(pb);
  // The icon keeps its own reference to the image.
  g_object_unref(pb);
  gtk_status_icon_set_name(icon_, "Postvine");
  gtk_status_icon_set_title(icon_, "Postvine");
  g_signal_connect(icon_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(onPopup), this);
}

GtkStatusItem::~GtkStatusItem() {
  // The handlers carry `this`, so they are cut before the reference is dropped, in case something
  // else still holds the icon.
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
}

void GtkStatusItem::redraw() {
  GdkPixbuf* pb = iconPixbuf(title_);
  gtk_status_icon_set_from_pixbuf(icon_, pb);
  g_object_unref(pb);
}

void GtkStatusItem::setTitle(const std::string& title) {
  // Redrawing renders the whole image anew, so an unchanged title is skipped.
  if (title == title_) return;
  title_ = title;
  redraw();
}

void GtkStatusItem::setAccessibilityLabel(const std::string& label) {
  gtk_status_icon_set_tooltip_text(icon_, label.c_str());
  gtk_status_icon_set_title(icon_, label.c_str());
}

// Empty when no tray has taken the icon in or its place is unknown; callers must have another
// position ready.
std::optional<Rect> GtkStatusItem::anchor() const {
  GdkRectangle area{};
  if (!gtk_status_icon_is_embedded(icon_) || !gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr))
    return std::nullopt;
  return upward(area);
}

// Tries the monitor under the icon, then the primary one, then the first. A display may name no
// primary monitor, hence the last step.
std::optional<Rect> GtkStatusItem::usableArea() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  GdkRectangle area{};
  if (gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr))
    monitor = gdk_display_get_monitor_at_point(display, area.x, area.y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  return upward(work);
}

// Returns while the menu is still open; the menu destroys itself after it closes.
void GtkStatusItem::popUpMenu(const std::vector<ContextMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  for (const auto& item : items) {
    if (item.kind == ContextMenuItem::Kind::separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* mi = gtk_menu_item_new_with_label(item.title.c_str());
    // Only the key's first character counts: "q" is shown as Ctrl+Q.
    if (!item.key.empty())
      gtk_widget_add_accelerator(mi, "activate", accels, gdk_unicode_to_keyval(item.key[0]), GDK_CONTROL_MASK,
                                 GTK_ACCEL_VISIBLE);
    g_signal_connect_data(mi, "activate", G_CALLBACK(onMenuItem), new MenuChoice{this, item},
                          +[](gpointer p, GClosure*) { delete static_cast<MenuChoice*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  g_object_unref(accels);
  gtk_widget_show_all(menu);
  // GTK sends this signal before the chosen entry's "activate". Destroying the menu here would
  // lose the choice, so it waits for the main loop to be idle.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon_, 0, gtk_get_current_event_time());
}

GtkDockTile::~GtkDockTile() {
  if (own_) g_object_unref(own_);
}

void GtkDockTile::setBadgeLabel(const std::optional<std::string>& label) {
  // A given bus address gets a private connection, opened on first use and kept. If opening fails,
  // this update is dropped and the next call tries again.
  if (!busAddress_.empty() && !own_)
    own_ = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  // The extra reference makes both branches return one that we own, so the single unref at the end
  // fits either.
  GDBusConnection* bus = own_ ? G_DBUS_CONNECTION(g_object_ref(own_))
                              : busAddress_.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (!bus) return;
  // No label gives 0 and a hidden count, "7" gives 7, and "99+" gives 100, as the launcher takes a
  // number.
  int64_t count = !label ? 0 : *label == "99+" ? 100 : std::strtoll(label->c_str(), nullptr, 10);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(label.has_value()));
  std::string app = "application://" + AppConfig::bundleID() + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, "/app/tolvex/postvine", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app.c_str(), &props), nullptr);
  // Emitting only queues the signal; this blocks until it has been written out.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// The ports borrow the item and the context, so both must outlive them. A new panel or hint is
// made on each factory call.
MenuBarPorts gtkMenuBarPorts(GtkStatusItem& item, WebKitWebContext* context) {
  return {&item, [context] { return std::make_unique<GtkPanel>(context); }, [] { return std::make_unique<GtkHint>(); }};
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace postvine::gtk
