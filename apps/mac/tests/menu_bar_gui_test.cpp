// The menu-bar back end on a real X display: without a tray the item has no place for the
// panel, the panel window lands where the core's upward rectangle says, its keys reach the core as
// the desktop's command key, and its fade-out completes on the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/menu_bar.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_status_item.hpp"
#include "apps/mac/platform/tests/private_bus.hpp"

namespace postvine::gtk {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The display is opened before any test runs and stays open: an X server without clients resets
// itself, and a connection attempted during the reset (after a launched program quit) fails.
class DisplayHeldOpen : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv("DISPLAY")) ok = gtk_init_check(nullptr, nullptr);
  }
  static inline bool ok = false;
};
[[maybe_unused]] auto* const displayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayHeldOpen);

void pump() {
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

GtkWindow* shownToplevel() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_type_hint(GTK_WINDOW(l->data)) == GDK_WINDOW_TYPE_HINT_POPUP_MENU)
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// Emits a key press on the window; what the window's own handlers make of an event that the
// monitor passed on is theirs (the web view takes most keys).
void sendKey(GtkWindow* w, guint keyval, GdkModifierType state) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->key.keyval = keyval;
  e->key.state = state;
  e->key.send_event = TRUE;
  gboolean handled = FALSE;
  g_signal_emit_by_name(w, "key-press-event", e, &handled);
  gdk_event_free(e);
}

class MenuBarGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DisplayHeldOpen::ok) GTEST_SKIP() << "no display";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the panel's web view starts a web process that cannot load a sanitizer-built extension";
#endif
    AppConfig::useForTesting({AppConfig::Origin{"app.test", 0}, {}, {}});
    MainActor::set(&mainActor);
    char tmpl[] = "/tmp/pvmenugui-XXXXXX";
    root = mkdtemp(tmpl);
    defaults = std::make_unique<UserDefaults>(std::filesystem::path(root) / "defaults.json");
    item = std::make_unique<GtkStatusItem>(nullptr);
    ports = gtkMenuBarPorts(*item, webkit_web_context_get_default());
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
    AppConfig::useForTesting({});
  }
  GLibExecutor mainActor;
  std::string root;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<GtkStatusItem> item;
  MenuBarPorts ports;
};

TEST_F(MenuBarGui, ItemWithoutATrayHasNoPlaceForThePanel) {
  MenuBar bar(ports, *defaults);
  item->connect(&bar);
  bar.setCount(7);
  EXPECT_FALSE(item->anchor().has_value());  // a bare X server has no tray
  auto usable = item->usableArea();
  ASSERT_TRUE(usable);
  EXPECT_GT(usable->width, 0);
  bar.showPanel();  // nowhere to anchor: made, but not shown
  EXPECT_FALSE(bar.panelIsVisible());
}

TEST_F(MenuBarGui, PanelWindowPlacementAndKeys) {
  auto panel = ports.makePanel();
  int rootHeight = gdk_window_get_height(gdk_get_default_root_window());
  panel->setFrame({100, 200, 360, 480});
  panel->orderFront();
  pump();
  GtkWindow* w = shownToplevel();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(gtk_window_get_decorated(w));
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, rootHeight - 680);  // the panel's top edge, counted from the top

  // As the core sees them: Escape's key code, the lower-case character, the modifiers.
  std::vector<std::string> keys;
  panel->installMonitors([] {}, [&](const KeyPress& k) {
    keys.push_back(std::to_string(k.keyCode == 53) + k.charsIgnoringMods + "/" + std::to_string(k.modifiers));
    return true;
  });
  sendKey(w, GDK_KEY_o, GDK_CONTROL_MASK);
  sendKey(w, GDK_KEY_O, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  sendKey(w, GDK_KEY_o, GdkModifierType(GDK_CONTROL_MASK | GDK_LOCK_MASK));
  sendKey(w, GDK_KEY_Escape, GdkModifierType(0));
  EXPECT_EQ(keys, (std::vector<std::string>{"0o/1", "0o/3", "0o/17", "1\x1b/0"}));
  panel->removeMonitors();
  sendKey(w, GDK_KEY_o, GDK_CONTROL_MASK);
  EXPECT_EQ(keys.size(), 4u);
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(MenuBarGui, FadeOutCompletesOnTheMainLoop) {
  auto panel = ports.makePanel();
  panel->orderFront();
  bool done = false;
  panel->animateAlpha(0, std::chrono::milliseconds(10), [&] { done = true; });
  EXPECT_EQ(panel->alpha(), 0);
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(done);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace postvine::gtk

namespace postvine::gtk {
namespace {

// The badge as a dock on the bus receives it. The bus is a daemon of the test's own, reached by
// the tile and the listener alike on connections of their own: GLib's test bus would change the
// process's environment (it unsets DISPLAY when it goes, so every later GUI case of the program
// finds no display) and could not reach the session-bus connection that an earlier case's file
// chooser had already opened.
TEST(DockTileGui, BadgeGoesOutAsALauncherEntryUpdate) {
  testing::PrivateBus testBus;
  ASSERT_FALSE(testBus.address.empty()) << "dbus-daemon did not start";
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      testBus.address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  std::vector<std::string> seen;
  g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);
  GtkDockTile dock(testBus.address);
  dock.setBadgeLabel("7");
  dock.setBadgeLabel("99+");
  dock.setBadgeLabel(std::nullopt);
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (seen.size() < 3 && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  std::string app = "'application://" + AppConfig::bundleID() + ".desktop'";
  EXPECT_EQ(seen, (std::vector<std::string>{"(" + app + ", {'count': <int64 7>, 'count-visible': <true>})",
                                            "(" + app + ", {'count': <int64 100>, 'count-visible': <true>})",
                                            "(" + app + ", {'count': <int64 0>, 'count-visible': <false>})"}));
  g_object_unref(bus);
}

}  // namespace
}  // namespace postvine::gtk
