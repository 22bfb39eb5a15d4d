#include "apps/mac/platform/logind_keep_awake.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <coroutine>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/mac/core/log.hpp"
#include "apps/mac/platform/dbus_connection.hpp"
#include "apps/mac/platform/off_main_actor.hpp"

namespace postvine::gtk {
namespace {

constexpr const char* kWho = "Postvine";
constexpr size_t kMaxConfig = 1 << 20;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const passwd* me() { return getpwuid(getuid()); }

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// A connection of its own to logind's bus (the system bus unless the settings name one).
struct Bus : BusConnection {
  explicit Bus(const std::string& address) : BusConnection(address, G_BUS_TYPE_SYSTEM) {}
};

using Timeout = std::chrono::milliseconds;
int timeoutMs(Timeout t) { return static_cast<int>(t.count()); }

// logind's inhibitors; none when logind cannot be asked.
std::optional<std::vector<LogindKeepAwake::Inhibitor>> listInhibitors(const std::string& address, Timeout timeout) {
  Bus bus(address);
  if (!bus.get()) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kLogind, kLogindPath, kManager, "ListInhibitors", nullptr,
                                                G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout),
                                                nullptr, nullptr);
  if (!reply) return std::nullopt;
  std::vector<LogindKeepAwake::Inhibitor> out;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(a(ssssuu))", &it);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode, uid, pid});
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return out;
}

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

constexpr const char* kWhat = "sleep:idle";
constexpr const char* kMode = "block";

// Whether polkit would let this connection's owner take the inhibitor after authenticating (an
// authorisation prompt), asked about the action that logind checks for `kWhat` and without
// interaction, so that no prompt shows. False when polkit authorises at once, refuses outright or
// cannot be asked.
bool inhibitNeedsPrompt(GDBusConnection* bus, Timeout timeout) {
  const std::string action = LogindKeepAwake::polkitAction(kWhat, kMode);
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(bus)));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action.c_str(), &details, 0u, ""),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout), nullptr, nullptr);
  if (!reply) return false;
  gboolean authorized = FALSE, challenge = FALSE;
  g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
  g_variant_unref(reply);
  return !authorized && challenge;
}

struct Inhibition {
  int fd = -1;             // the inhibitor's descriptor (close-on-exec), or -1
  bool dismissed = false;  // refused because the authorisation prompt was not answered
};

// Takes a blocking sleep-and-idle inhibitor. Only an `interactive` call may wait for polkit's
// prompt. logind answers a dismissed prompt as it answers polkit's outright refusal (access
// denied), so polkit is asked afterwards which it was: an action that still needs the user to
// authenticate was refused at the prompt.
Inhibition takeInhibitor(const std::string& address, Timeout timeout, Timeout callTimeout, bool interactive) {
  Inhibition out;
  Bus bus(address);
  if (!bus.get()) return out;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), kLogind, kLogindPath, kManager, "Inhibit",
      g_variant_new("(ssss)", kWhat, kWho, "Postvine wants to keep this computer awake so your messages keep flowing.",
                    kMode),
      G_VARIANT_TYPE("(h)"), interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE,
      timeoutMs(timeout), nullptr, &fds, nullptr, &error);
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (index >= 0 && index < g_unix_fd_list_get_length(fds)) out.fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (out.fd >= 0) fcntl(out.fd, F_SETFD, FD_CLOEXEC);
  if (fds) g_object_unref(fds);
  if (reply) g_variant_unref(reply);
  if (error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    out.dismissed = interactive && g_strcmp0(remote, kAccessDenied) == 0 && inhibitNeedsPrompt(bus.get(), callTimeout);
    g_free(remote);
    g_error_free(error);
  }
  return out;
}

// The awaiters are made outside the coroutines: g++ 12 mishandles a lambda's captures built
// inside a co_await expression.
OffMainActor<std::optional<std::vector<LogindKeepAwake::Inhibitor>>> inhibitorsOffMain(const LogindKeepAwake::Settings& s) {
  return OffMainActor<std::optional<std::vector<LogindKeepAwake::Inhibitor>>>(
      [address = s.busAddress, timeout = s.callTimeout] { return listInhibitors(address, timeout); });
}

OffMainActor<Inhibition> inhibitOffMain(const LogindKeepAwake::Settings& s, bool interactive) {
  return OffMainActor<Inhibition>([address = s.busAddress, timeout = interactive ? s.inhibitTimeout : s.callTimeout,
                                   call = s.callTimeout,
                                   interactive] { return takeInhibitor(address, timeout, call, interactive); });
}

}  // namespace

LogindKeepAwake::~LogindKeepAwake() {
  if (held_ >= 0) close(held_);
}

std::string LogindKeepAwake::polkitAction(std::string_view what, std::string_view mode) {
  // logind reads `what` as a set of kinds (a kind named twice counts once) and names one action
  // per single kind; a set of more than one kind falls through its choice to the lid-switch one.
  static constexpr std::string_view kKinds[] = {"shutdown",
                                                "sleep",
                                                "idle",
                                                "handle-power-key",
                                                "handle-suspend-key",
                                                "handle-reboot-key",
                                                "handle-hibernate-key",
                                                "handle-lid-switch"};
  unsigned kinds = 0;
  for (size_t start = 0; start <= what.size();) {
    size_t colon = std::min(what.find(':', start), what.size());
    auto word = what.substr(start, colon - start);
    for (size_t i = 0; i < std::size(kKinds); ++i)
      if (word == kKinds[i]) kinds |= 1u << i;
    start = colon + 1;
  }
  const std::string prefix = "org.freedesktop.login1.inhibit-";
  const bool block = mode == "block";
  switch (kinds) {
    case 1u << 0:
      return prefix + (block ? "block-shutdown" : "delay-shutdown");
    case 1u << 1:
      return prefix + (block ? "block-sleep" : "delay-sleep");
    case 1u << 2:
      return prefix + "block-idle";
    case 1u << 3:
    case 1u << 4:
    case 1u << 5:
    case 1u << 6:
      return prefix + std::string(kKinds[std::countr_zero(kinds)]);
    default:
      return prefix + "handle-lid-switch";
  }
}

bool LogindKeepAwake::holdsSleepInhibitor(const std::vector<Inhibitor>& list, uid_t uid) {
  for (const auto& i : list) {
    if (i.who != kWho || i.mode != "block" || i.uid != uid) continue;
    std::string_view what = i.what;  // a colon list
    for (size_t start = 0; start <= what.size();) {
      size_t colon = std::min(what.find(':', start), what.size());
      if (what.substr(start, colon - start) == "sleep") return true;
      start = colon + 1;
    }
  }
  return false;
}

std::optional<std::string> LogindKeepAwake::gdmAutoLoginUser(std::string_view config) {
  std::istringstream in{std::string(config)};
  std::string section, user;
  bool enabled = false;
  for (std::string raw; std::getline(in, raw);) {
    auto line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      section = std::string(line);
      continue;
    }
    auto eq = line.find('=');
    if (section != "[daemon]" || eq == std::string_view::npos) continue;
    auto key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (key == "AutomaticLoginEnable") enabled = value == "true" || value == "True" || value == "1";
    if (key == "AutomaticLogin") user = std::string(value);
  }
  if (!enabled || user.empty()) return std::nullopt;
  return user;
}

Task<std::string> LogindKeepAwake::powerSettings(bool custom) {
  if (!custom) co_return "";
  auto list = co_await inhibitorsOffMain(s_);
  std::string out = "AC Power:\n";
  if (list && holdsSleepInhibitor(*list, getuid())) out += " sleep 0\n";
  co_return out;
}

Task<std::string> LogindKeepAwake::fileVaultOutput() { co_return ""; }

std::optional<std::string> LogindKeepAwake::autoLoginUser() {
  std::ifstream f(s_.gdmConfig, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text(kMaxConfig, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  return gdmAutoLoginUser(text);
}

std::string LogindKeepAwake::shortUserName() {
  const passwd* pw = me();
  return pw && pw->pw_name ? pw->pw_name : "";
}

std::string LogindKeepAwake::fullUserName() {
  const passwd* pw = me();
  std::string gecos = pw && pw->pw_gecos ? pw->pw_gecos : "";
  return gecos.substr(0, gecos.find(','));
}

Task<LogindKeepAwake::Held> LogindKeepAwake::hold(bool interactive) {
  // One held already counts only while logind still lists it (logind may have restarted since).
  if (held_ >= 0) {
    auto list = co_await inhibitorsOffMain(s_);
    if (list && holdsSleepInhibitor(*list, getuid())) co_return Held::yes;
    if (held_ >= 0) close(held_);
    held_ = -1;
  }
  Inhibition taken = co_await inhibitOffMain(s_, interactive);
  if (taken.fd < 0) co_return taken.dismissed ? Held::dismissed : Held::no;
  if (held_ >= 0) close(held_);  // a second apply that ran alongside this one
  held_ = taken.fd;
  co_return Held::yes;
}

Task<ApplyOutcome> LogindKeepAwake::applyPowerSettings() {
  // A dismissed prompt is the port's "the user cancelled" (error number -128).
  switch (co_await hold(true)) {
    case Held::yes:
      break;
    case Held::dismissed:
      co_return ApplyOutcome{ApplyOutcome::Kind::failed, -128};
    case Held::no:
      co_return ApplyOutcome{ApplyOutcome::Kind::failed, std::nullopt};
  }
  // Held now whatever happens to the record; a choice that could not be kept only lasts this run.
  if (s_.defaults)
    if (auto kept = s_.defaults->set(kChoiceKey, true); !kept)
      Log::app().error("keep-awake choice not kept: " + kept.error().message());
  co_return ApplyOutcome{};
}

Task<bool> LogindKeepAwake::restore() {
  if (!s_.defaults || !s_.defaults->boolValue(kChoiceKey)) co_return false;
  bool held = co_await hold(false) == Held::yes;
  if (!held) Log::app().error("keep-awake: logind did not hand back the inhibitor at start-up");
  co_return held;
}

void LogindKeepAwake::showAutoLoginGuide(AutoLoginGuide guide) {
  if (s_.showGuide) s_.showGuide(std::move(guide));
}

}  // namespace postvine::gtk
