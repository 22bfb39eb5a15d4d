/*
 * Runs the app as one GTK application. `runApplication` keeps all state in an `App` on its stack,
 * which the C callbacks reach through `theApp`, and the first activate or open signal calls
 * `launch`. That builds the updater, menu, web context, menu-bar and setup back ends, window and
 * shell in an order that matters, because later parts take pointers to earlier ones. Later
 * activations go to the existing shell. Closing the window only hides it; quitting ends the loop,
 * after which the parts that use GTK objects are dropped before the application.
 */
#include "apps/mac/platform/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <limits>
#include <memory>

#include "apps/mac/core/app_actions.hpp"
#include "apps/mac/core/app_config.hpp"
#include "apps/mac/core/app_shell.hpp"
#include "apps/mac/core/bridge_agent.hpp"
#include "apps/mac/core/log.hpp"
#include "apps/mac/core/login_item.hpp"
#include "apps/mac/core/main_menu.hpp"
#include "apps/mac/core/menu_bar.hpp"
#include "apps/mac/core/setup.hpp"
#include "apps/mac/core/setup_bridge_agent.hpp"
#include "apps/mac/core/setup_settings.hpp"
#include "apps/mac/core/task.hpp"
#include "apps/mac/core/user_defaults.hpp"
#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_accelerators.hpp"
#include "apps/mac/platform/gtk_guide_panel.hpp"
#include "apps/mac/platform/gtk_kit_save_panel.hpp"
#include "apps/mac/platform/gtk_status_item.hpp"
#include "apps/mac/platform/gtk_web_host.hpp"
#include "apps/mac/platform/recovery_kit_pdf.hpp"
#include "apps/mac/platform/secret_service_kit_store.hpp"
#include "apps/mac/platform/linux_permissions.hpp"
#include "apps/mac/platform/logind_keep_awake.hpp"
#include "apps/mac/platform/systemd_agent_service.hpp"
#include "apps/mac/platform/xdg_login_service.hpp"
#include "apps/mac/movein/setup_move_in.hpp"
#include "apps/mac/update/check_alert.hpp"
#include "apps/mac/update/product_updater.hpp"

namespace postvine::gtk {
namespace {

class GtkWindowPort : public WindowPort {
 public:
  explicit GtkWindowPort(GtkWindow* w) : w_(w) {}
  void showAndActivate() override { gtk_window_present(w_); }
  // Focus on map is off just while the window is shown, so it appears without taking the keyboard,
  // and on again for the next ordinary showing.
  void orderFrontQuietly() override {
    gtk_window_set_focus_on_map(w_, FALSE);
    gtk_widget_show_all(GTK_WIDGET(w_));
    gtk_window_set_focus_on_map(w_, TRUE);
  }
  bool isVisible() const override { return gtk_widget_get_visible(GTK_WIDGET(w_)); }

 private:
  GtkWindow* w_;
};

// Members stand after what they refer to, such as `shell` after `host` and `windowPort`, or
// `permissions` after `permissionSystem`, so destruction in reverse order drops the user before
// the thing used. Keep that when adding one.
struct App {
  GtkApplication* gtk = nullptr;
  std::vector<std::string> args;
  AppHooks hooks;
  GLibExecutor mainActor;
  GtkWindow* window = nullptr;
  std::shared_ptr<GtkWebHost> host;
  std::unique_ptr<GtkWindowPort> windowPort;
  std::unique_ptr<AppShell> shell;
  std::unique_ptr<XdgLoginService> loginService;
  std::unique_ptr<LoginItem> loginItem;
  std::unique_ptr<GtkStatusItem> statusItem;
  std::unique_ptr<MenuBar> menuBar;
  GtkDockTile dock;
  std::unique_ptr<SystemdAgentService> agentService;
  std::unique_ptr<update::Updater> updater;
  std::unique_ptr<LinuxPermissions> permissionSystem;
  std::unique_ptr<Permissions> permissions;
  std::unique_ptr<LogindKeepAwake> keepAwake;
  // Set at the very start of `launch`; it tells a first activation from a later one.
  bool launched = false;
};

// Points at the `App` on `runApplication`'s stack, and is null before and after that call.
App* theApp = nullptr;

// The kernel's link, unlike `argv[0]`, does not depend on the working directory or on how the
// program was started, and the resource folders are looked up beside it. Empty when the link
// cannot be read.
std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Action names of the GTK menu for the table's selectors; delegate commands and the responder
// chain's standard actions alike act on the main window and its page.
struct Command {
  // `action` is the bare name; `appendItems` adds the "app." prefix that menus and accelerators
  // need.
  const char* selector;
  const char* action;
  void (*run)(App&);
};
void editing(App& a, const char* cmd) {
  // The menu is installed before the web host exists, hence the check.
  if (a.host) a.host->executeEditingCommand(cmd);
}
// "Check for Updates…": the window first, then the check's outcome as a modal alert on it.
void checkForUpdates(App& a) {
  update::checkForUpdates(*a.updater, MainActor::executor(), [&a] { a.shell->showWindow(); }, [&a](const update::CheckAlert& alert) {
    // The alert's texts go through "%s" so that a percent sign in them is not read as a format.
    // The dialog is shown without a nested loop and destroys itself on any response.
    GtkWidget* d = gtk_message_dialog_new(a.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", alert.message.c_str());
    if (!alert.informative.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", alert.informative.c_str());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
  });
}

// Entries have static lifetime because signal handlers keep pointers to them, and their lambdas
// capture nothing so that they convert to plain function pointers. Closing goes through the
// window's delete event and so ends in `onDelete`, which hides the window.
const Command kCommands[] = {
    {"checkForUpdates:", "check-updates", checkForUpdates},
    {"openMain:", "open-main", [](App& a) { a.shell->showWindow(); }},
    {"openSettings:", "open-settings", [](App& a) { a.shell->showWindow("/settings"); }},
    {"reloadPage:", "reload-page", [](App& a) { a.shell->reloadPage(); }},
    {"orderFrontStandardAboutPanel:", "about",
     [](App& a) {
       gtk_show_about_dialog(a.window, "program-name", "Postvine", "version", AppConfig::version().c_str(), nullptr);
     }},
    {"terminate:", "quit", [](App& a) { g_application_quit(G_APPLICATION(a.gtk)); }},
    {"performClose:", "close-window", [](App& a) { gtk_window_close(a.window); }},
    {"undo:", "undo", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo:", "redo", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut:", "cut", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy:", "copy", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste:", "paste", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"pasteAsPlainText:", "paste-plain", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT); }},
    {"selectAll:", "select-all", [](App& a) { editing(a, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"toggleFullScreen:", "fullscreen",
     [](App& a) {
       GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(a.window));
       // GTK 3 has no getter for full screen, so the state comes from the GDK window. Before the
       // window is realized there is none, and the command asks for full screen.
       if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) {
         gtk_window_unfullscreen(a.window);
       } else {
         gtk_window_fullscreen(a.window);
       }
     }},
    {"performMiniaturize:", "minimize", [](App& a) { gtk_window_iconify(a.window); }},
    {"performZoom:", "zoom",
     [](App& a) {
       if (gtk_window_is_maximized(a.window)) {
         gtk_window_unmaximize(a.window);
       } else {
         gtk_window_maximize(a.window);
       }
     }},
};

const Command* commandFor(const std::string& selector) {
  for (const auto& c : kCommands)
    if (selector == c.selector) return &c;
  return nullptr;
}

// `data` is the `kCommands` entry that `appendItems` bound to the action.
void onCommand(GSimpleAction*, GVariant*, gpointer data) {
  if (theApp && theApp->launched) static_cast<const Command*>(data)->run(*theApp);
}

// Fills `menu` from the table, recursing for submenus. GMenu has no separator item, so the items
// between separators become sections and GTK draws the lines: A, B, separator, C gives the
// sections [A, B] and [C].
void appendItems(App& app, GMenu* menu, const std::vector<MenuItem>& items) {
  GMenu* section = g_menu_new();
  // Ends the current section and starts a new one. An empty section is dropped, so leading,
  // trailing or doubled separators leave no stray line. The menu holds its own reference to an
  // appended section, so ours is released here.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& item : items) {
    if (item.separator) {
      flush();
      continue;
    }
    if (!item.submenu.empty()) {
      GMenu* sub = g_menu_new();
      appendItems(app, sub, item.submenu);
      g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
      continue;
    }
    const Command* cmd = commandFor(item.action);
    if (!cmd) continue;  // a Mac-only selector has no counterpart here
    std::string detailed = std::string("app.") + cmd->action;
    g_menu_append(section, item.title.c_str(), detailed.c_str());
    // Two items with the same selector share one action, so its handler is connected once.
    if (!g_action_map_lookup_action(G_ACTION_MAP(app.gtk), cmd->action)) {
      GSimpleAction* a = g_simple_action_new(cmd->action, nullptr);
      g_signal_connect(a, "activate", G_CALLBACK(onCommand), const_cast<Command*>(cmd));
      g_action_map_add_action(G_ACTION_MAP(app.gtk), G_ACTION(a));
      g_object_unref(a);
    }
    // Setting accelerators replaces the action's earlier ones: of two items with the same action,
    // the later one with a key wins, and an item without a key leaves them alone.
    if (auto accel = gtkAccelerator(item); !accel.empty()) {
      const char* accels[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app.gtk, detailed.c_str(), accels);
    }
  }
  flush();
  // The last flush left a new, empty section behind.
  g_object_unref(section);
}

// Needs `app.updater`, since whether it is enabled goes into building the menu.
void installMenu(App& app) {
  GMenu* bar = g_menu_new();
  for (const auto& m : buildMainMenu({app.updater->enabled(), false})) {
    GMenu* menu = g_menu_new();
    appendItems(app, menu, m.items);
    g_menu_append_submenu(bar, m.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(app.gtk, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// The main window's frame under its autosave name, so a later run opens where this one was left.
constexpr const char* kFrameKey = "PVWindowFrame PostvineMain";

void saveFrame(GtkWindow* w) {
  // A hidden window is skipped, which keeps the frame `onDelete` stored just before hiding it.
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  (void)UserDefaults::standard().set(kFrameKey, Dict{{"x", x}, {"y", y}, {"w", width}, {"h", height}});
}

// All or nothing: with a value missing, or a size under the window's 900 by 600 minimum, the
// defaults from `launch` stand. A saved 800 by 700 is ignored, while 900 by 600 is used.
void restoreFrame(GtkWindow* w) {
  auto saved = UserDefaults::standard().value(kFrameKey);
  const Dict* d = saved ? saved->get<Dict>() : nullptr;
  if (!d) return;
  auto x = argInt(*d, "x"), y = argInt(*d, "y"), width = argInt(*d, "w"), height = argInt(*d, "h");
  if (!x || !y || !width || !height || *width < 900 || *height < 600) return;
  constexpr int64_t kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  // The stored numbers are 64-bit, and GTK takes int; a value out of range would change in the
  // casts below.
  for (int64_t v : {*x, *y, *width, *height})
    if (v < kMin || v > kMax) return;
  gtk_window_set_default_size(w, static_cast<int>(*width), static_cast<int>(*height));
  gtk_window_move(w, static_cast<int>(*x), static_cast<int>(*y));
}

void onShutdown(GApplication*, gpointer) {
  if (theApp && theApp->window) saveFrame(theApp->window);
  // A started shell implies an updater, because `launch` makes the updater first; without a launch
  // neither exists.
  if (theApp && theApp->shell && theApp->shell->started()) theApp->updater->installAtQuit();
}

// The application counts as active while one of its windows has the keyboard focus.
bool applicationIsActive(App& app) {
  // Every window counts, dialogs included, so focus moving from the main window to an alert still
  // leaves the application active. The list belongs to GTK and is not freed.
  for (GList* w = gtk_application_get_windows(app.gtk); w; w = w->next)
    if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
  return false;
}

void onActiveChanged(GtkWindow* w, GParamSpec*, gpointer) {
  // The property changes on gaining focus as well as on losing it; only the loss matters here.
  if (theApp && !gtk_window_is_active(w)) theApp->updater->installWhenQuiet();
}

// The updater's hooks, then its launch note and watch, then its checks.
void startUpdater(App& app) {
  // No install while a window has the focus or the menu-bar panel is open. The hooks are set
  // before `afterLaunch` and `start`, so both find them in place.
  app.updater->canInstallNow = [] {
    return theApp && !applicationIsActive(*theApp) && !(theApp->menuBar && theApp->menuBar->panelIsVisible());
  };
  app.updater->windowVisible = [] { return theApp && theApp->window && gtk_widget_get_visible(GTK_WIDGET(theApp->window)); };
  g_signal_connect(app.window, "notify::is-active", G_CALLBACK(onActiveChanged), nullptr);
  app.updater->afterLaunch(app.args);
  app.updater->start();
}

// The frame is saved before hiding because `saveFrame` ignores a hidden window.
gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  // The application lives on without its window; closing only hides it.
  saveFrame(GTK_WINDOW(w));
  if (theApp && theApp->shell) theApp->shell->windowWillClose();
  gtk_widget_hide(w);
  // TRUE stops GTK's default handling, which would destroy the window that `App` still points to.
  return TRUE;
}

std::string systemctlPath() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(p, X_OK) == 0) return p;
  // With neither file executable the usual path is returned all the same, so the result is never
  // empty.
  return "/usr/bin/systemctl";
}

void showMainWindow(std::optional<std::string> path) {
  if (theApp && theApp->shell) theApp->shell->showWindow(path);
}

// A synchronous check as the guide's asynchronous one. A coroutine function, not a lambda: its
// argument lives in the coroutine's frame.
Task<bool> checkNow(std::function<bool()> check) { co_return check(); }

// The permission and keep-awake back ends behind the setup actions: each guide step opens its
// settings address and shows the guide panel with the step.
void setUpPermissionsAndKeepAwake(App& app, UserDefaults& defaults, Guide& guide) {
  // The callbacks below hold `guide` by reference and run long after this returns, so it must live
  // as long as the process; the caller passes a static.
  app.permissionSystem = std::make_unique<LinuxPermissions>(LinuxPermissions::Settings{
      {},
      [&guide](PermissionGuide g) {
        const PermissionInfo& info = permissionInfo(g.kind);
        SetupSettings::open(SetupSettings::privacyURL(info.anchor));
        // The automation permission has a scene of its own; the others share the toggle scene.
        guide.show({g.kind == PermissionKind::automation ? Guide::Scene::automation : Guide::Scene::toggle,
                    info.paneName, g.app, g.step, g.total, std::nullopt, std::move(g.check), std::move(g.onGranted)});
      },
      [] {
        // Started and not waited for: the kick's true or false becomes 0 or 1, and the empty
        // completion drops it.
        spawn<int>(
            MainActor::executor(), []() -> Task<int> { co_return (co_await SetupBridgeAgent::kick()) ? 0 : 1; },
            [](int) {});
      }});
  app.permissions = std::make_unique<Permissions>(*app.permissionSystem, defaults);
  LogindKeepAwake::Settings keepAwake;
  keepAwake.showGuide = [&guide](AutoLoginGuide g) {
    SetupSettings::open(SetupSettings::usersAndGroups());
    std::function<Task<bool>()> check;
    // Wrapped only when there is a check. A wrapper round an empty function would look callable to
    // the guide and throw when called.
    if (g.check) check = [c = std::move(g.check)] { return checkNow(c); };
    // A guide of a single step, hence step 1 of 1.
    guide.show({Guide::Scene::autoLogin, g.pane, "Postvine", 1, 1, g.user, std::move(check), {}});
  };
  keepAwake.defaults = &defaults;
  app.keepAwake = std::make_unique<LogindKeepAwake>(std::move(keepAwake));
  // An applied "never sleep" is taken again at every start; the status reads logind's answer.
  spawn<bool>(MainActor::executor(), [keep = app.keepAwake.get()] { return keep->restore(); }, [](bool) {});
  // Plain pointers; `App` keeps ownership of both back ends.
  SetupFeatures::standIns().permissions = app.permissions.get();
  SetupFeatures::standIns().keepAwake = app.keepAwake.get();
}

// The menu-bar item, the bridge agent's service, and the page's action table in its fixed order:
// the application's actions, then the setup road (which subscribes to the agent's events).
void setUpMenuBarAndActions(App& app, WebKitWebContext* context, const std::filesystem::path& exe) {
  auto& defaults = UserDefaults::standard();
  app.statusItem = std::make_unique<GtkStatusItem>(app.gtk);
  // The menu bar is built from the status item's ports, so the item must exist first and gets its
  // link back only afterwards.
  app.menuBar = std::make_unique<MenuBar>(gtkMenuBarPorts(*app.statusItem, context), defaults);
  app.statusItem->connect(app.menuBar.get());
  app.menuBar->openApp = showMainWindow;
  app.loginService = std::make_unique<XdgLoginService>(XdgLoginService::defaultEntry(AppConfig::bundleID()), exe.string());
  app.loginItem = std::make_unique<LoginItem>(*app.loginService, defaults);

  // Found beside the binary: for /opt/app/postvine this is /opt/app/Resources/bridge/Postvine
  // Bridge.
  auto agentProgram = exe.parent_path() / "Resources/bridge/Postvine Bridge";
  app.agentService = std::make_unique<SystemdAgentService>(
      SystemdAgentService::Settings{systemctlPath(), "app.tolvex.postvine.agent.service", {}, agentProgram, {}});
  // Set before `Setup::registerAll` below, which subscribes to the agent's events.
  BridgeAgent::setEnvironment(
      {app.agentService.get(), &defaults, &ControlSocket::shared(), agentProgram, AppConfig::controlSocketPath()});
  // The window is looked up at each use because it does not exist yet: `launch` creates it after
  // this function returns. The objects here are static since the environments keep pointers to
  // them.
  static GtkKitSavePanel kitPanel([] { return theApp ? theApp->window : nullptr; });
  static CairoKitWriter kitWriter;
  static SecretServiceKitStore kitPasswords({AppConfig::bundleID()});
  // Declared after the panel, writer and store it points to, so it is destroyed before them.
  static RecoveryKit recoveryKit({&ControlSocket::shared(), &defaults, &kitPanel, &kitWriter, &kitPasswords});
  // Process-lifetime; never destroyed, so no GTK call runs after the toolkit is gone at exit.
  static auto& guidePanel = *new GtkGuidePanel(exe.parent_path() / "Resources/guide.html");
  static NoSettingsWindow noSettingsWindow;
  static Guide guide(guidePanel, noSettingsWindow);
  // Closes the circle: the guide drives the panel, and messages from the panel's page come back to
  // the guide.
  guidePanel.onMessage = [](const Any& body) { guide.receive(body); };
  Setup::setEnvironment({&ControlSocket::shared(), &defaults, nullptr, &recoveryKit, &guide});
  SetupMoveIn::configureShared(SetupMoveIn::productEnvironment(exe.parent_path(), ControlSocket::shared()));
  SetupFeatures::standIns().moveInPort = &SetupMoveIn::shared();
  // Copies of secrets that an earlier move back could not delete go at every start.
  spawn<bool>(
      MainActor::executor(), [] { return SetupMoveIn::shared().removeLeftovers(MainActor::executor()); }, [](bool) {});
  // Comes after the guide is made, as its callbacks show steps there.
  setUpPermissionsAndKeepAwake(app, defaults, guide);
  SetupSettings::setOpener([](const std::string& url) {
    GError* err = nullptr;
    // System Settings addresses have no handler here; that is logged and nothing more.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) Log::app().info("no handler for " + url);
    // Does nothing when the launch succeeded and `err` is still null.
    g_clear_error(&err);
  });

  // Hands over plain pointers, so the menu bar, login item and updater must all have been created
  // by now.
  AppActions::registerActions({app.menuBar.get(), &app.dock, app.loginItem.get(), app.updater.get(), showMainWindow, {}});
  Setup::registerAll();
}

// Runs once, from the first activate or open signal, and is the one place where the parts are
// wired together.
void launch(App& app) {
  app.launched = true;
  // First, because the menu asks whether it is enabled and the page's actions take a pointer to
  // it. Its quit callback leaves through the application, so `onShutdown` still runs.
  app.updater = update::makeProductUpdater(UserDefaults::standard(), MainActor::executor(), executablePath().parent_path(), [] {
    if (theApp) g_application_quit(G_APPLICATION(theApp->gtk));
  });
  installMenu(app);
  WebKitWebContext* context = webkit_web_context_get_default();
  // Configured before either user of the context, the menu bar and the main web host, is given it.
  GtkWebHost::configureContext(context, (executablePath().parent_path() / "webext").string());
  for (const auto& [pem, host] : app.hooks.trustedCertificates) {
    GError* err = nullptr;
    // The length -1 means the text ends at its null. A certificate that does not parse is skipped
    // and its error dropped; one that does is allowed for its named host only.
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
    if (cert) {
      webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
      g_object_unref(cert);
    }
    g_clear_error(&err);
  }

  auto exe = executablePath();
  setUpMenuBarAndActions(app, context, exe);

  GtkWidget* win = gtk_application_window_new(app.gtk);
  app.window = GTK_WINDOW(win);
  gtk_window_set_title(app.window, "Postvine");
  gtk_window_set_default_size(app.window, 1240, 800);
  GdkGeometry geometry{};
  // The same 900 by 600 that `restoreFrame` takes as its lower limit; change the two together.
  geometry.min_width = 900;
  geometry.min_height = 600;
  gtk_window_set_geometry_hints(app.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(app.window, GTK_WIN_POS_CENTER);
  restoreFrame(app.window);  // after centring: a frame saved by an earlier run wins
  g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), nullptr);

  app.host = GtkWebHost::make(context);
  gtk_container_add(GTK_CONTAINER(win), app.host->widget());
  // The web view is shown by itself while the window stays hidden. Presenting a window later shows
  // the window but not its children, so without this line it could open blank.
  gtk_widget_show(app.host->widget());
  app.windowPort = std::make_unique<GtkWindowPort>(app.window);
  app.shell = std::make_unique<AppShell>(*app.windowPort, *app.host);
  // The shell is looked up at each call because `runApplication` drops it before the host.
  app.host->onLoad = [] {
    if (theApp && theApp->shell) theApp->shell->pageDidLoad();
  };

  app.shell->onWindowClosed = [] {
    if (theApp && theApp->menuBar) theApp->menuBar->showStillRunningHintOnce();
  };
  startUpdater(app);
  app.loginItem->applyDefaultOnFirstLaunch(isInstalledCopy(exe.string()));

  // Comes after the window, host and callbacks are in place, so whatever the shell shows or loads
  // finds them connected. The caller's hook then sees a finished launch.
  app.shell->finishLaunching(app.args, false);
  if (app.hooks.afterLaunch) app.hooks.afterLaunch();
}

// The first activation launches the app and runs `afterLaunch` instead of `onActivate`. Later
// ones, such as starting the program again while it runs, bring back the existing window.
void onActivate(GApplication*, gpointer) {
  if (!theApp->launched) return launch(*theApp);
  theApp->shell->reopen();
  if (theApp->hooks.onActivate) theApp->hooks.onActivate();
}

// GApplication sends this in place of activate when there are URLs, so it may be the first signal
// to arrive; the shell must then be built before it can take them.
void onOpen(GApplication*, GFile** files, gint n, const gchar*, gpointer) {
  bool first = !theApp->launched;
  if (first) launch(*theApp);
  std::vector<std::string> urls;
  for (gint i = 0; i < n; ++i) {
    char* uri = g_file_get_uri(files[i]);
    // A file without a URI still gives an entry, an empty one, so the list has as many entries as
    // files came in.
    urls.emplace_back(uri ? uri : "");
    g_free(uri);
  }
  theApp->shell->openUrls(urls);
  if (!first && theApp->hooks.onActivate) theApp->hooks.onActivate();
}

gboolean onTerminate(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  // The handler stays installed, so a second signal during shutdown asks to quit again instead of
  // killing the process before the frame is saved.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks until the application quits and returns its exit status.
int runApplication(int argc, char** argv, const AppHooks& hooks) {
  App app;
  theApp = &app;
  app.hooks = hooks;
  app.args.assign(argv, argv + argc);
  // Set before the loop runs, since the launch code fetches this executor to start its tasks.
  MainActor::set(&app.mainActor);

  app.gtk = gtk_application_new(AppConfig::bundleID().c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(app.gtk, "open", G_CALLBACK(onOpen), nullptr);
  g_signal_connect(app.gtk, "shutdown", G_CALLBACK(onShutdown), nullptr);
  g_unix_signal_add(SIGTERM, onTerminate, app.gtk);
  g_unix_signal_add(SIGINT, onTerminate, app.gtk);

  // Launch-mode flags are read from `args`; GApplication sees only the program and the URLs.
  std::vector<char*> forwarded{argv[0]};
  // GApplication would reject options it does not know. For example, {postvine, --flag, some:url}
  // is forwarded as {postvine, some:url}, while `args` keeps all three.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') forwarded.push_back(argv[i]);
  forwarded.push_back(nullptr);
  // The closing null is not counted: three entries give an argument count of 2.
  int status = g_application_run(G_APPLICATION(app.gtk), static_cast<int>(forwarded.size() - 1), forwarded.data());

  // Users go before what they use: the shell before the host, the menu bar before the status item,
  // and all four before the application is released. The remaining members go when `app` leaves
  // scope.
  app.shell.reset();
  app.menuBar.reset();
  app.statusItem.reset();
  app.host.reset();
  g_object_unref(app.gtk);
  theApp = nullptr;
  return status;
}

// Saves the window's current pixels as a PNG. False when there is no window, when it was never
// realized, or when reading the pixels or writing the file fails.
bool saveWindowScreenshot(const std::string& path) {
  if (!theApp || !theApp->window) return false;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(theApp->window));
  if (!w) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!shot) return false;
  gboolean ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

}  // namespace postvine::gtk
