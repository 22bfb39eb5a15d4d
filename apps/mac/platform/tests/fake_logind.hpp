// A stand-in for systemd-logind's inhibitor calls on a private bus: a dbus-daemon of the test's
// own, and on it the name org.freedesktop.login1 with the Manager's Inhibit and ListInhibitors,
// served from a thread of its own. Inhibit hands the caller the write end of a pipe and keeps the
// read end, as logind does: an inhibitor is listed until every copy of the caller's end is closed.
// `refuse` answers Inhibit with an access-denied error; `silent` answers it with no descriptor;
// `forget` drops every inhibitor, as a restarted logind would. Beside it, polkit's Authority
// answers CheckAuthorization: not authorised, with `challenge` saying whether authenticating (a
// prompt) could authorise; it counts the checks and keeps the flags and the action of the last one.
// `polkitRule` sets a site rule's answer for one action, and `checkAs` has Inhibit check a `what`
// against the action named, as logind does: granted when the rule authorises it at once, refused
// (access denied) otherwise, a prompt that could authorise counting as dismissed.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/mac/platform/tests/private_bus.hpp"

namespace postvine::gtk::testing {

class FakeLogind {
 public:
  struct Held {
    std::string what, who, why, mode;
    int readEnd = -1;
  };

  // `serve` false: the bus runs but nobody owns logind's name.
  explicit FakeLogind(bool serve = true) : address_(bus_.address) {
    if (address_.empty() || !serve) return;
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeLogind() {
    if (ctx_) {  // quit on the loop's own thread, so a quit cannot come before the loop runs
      GSource* quit = g_idle_source_new();
      g_source_set_callback(quit, +[](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                            loop_, nullptr);
      g_source_attach(quit, ctx_);
      g_source_unref(quit);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& h : held_)
      if (h.readEnd >= 0) close(h.readEnd);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  const std::string& address() const { return address_; }
  bool serving() const { return served_; }
  std::atomic<bool> refuse{false}, silent{false};
  std::atomic<int> inhibitCalls{0};
  std::atomic<bool> challenge{false};
  std::atomic<int> polkitChecks{0};
  std::atomic<unsigned> polkitFlags{0};

  struct Rule {
    bool authorized = false, challenge = false;
  };
  void polkitRule(const std::string& action, Rule rule) {
    std::lock_guard<std::mutex> lock(m_);
    rules_[action] = rule;
  }
  void checkAs(const std::string& what, const std::string& action) {
    std::lock_guard<std::mutex> lock(m_);
    checks_[what] = action;
  }
  std::string lastPolkitAction() {
    std::lock_guard<std::mutex> lock(m_);
    return lastAction_;
  }

  // Lets go of every inhibitor, as a restarted logind has none.
  void forget() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& h : held_) close(h.readEnd);
    held_.clear();
  }

  // The inhibitors whose caller still holds its end.
  std::vector<Held> live() {
    std::lock_guard<std::mutex> lock(m_);
    prune();
    return held_;
  }

 private:
  // Drops the inhibitors whose every caller-side copy is closed.
  void prune() {
    std::vector<Held> kept;
    for (auto& h : held_) {
      pollfd pfd{h.readEnd, POLLIN, 0};
      if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP)) {
        close(h.readEnd);
        continue;
      }
      kept.push_back(h);
    }
    held_ = std::move(kept);
  }

  void run() {
    GMainContext* ctx = ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* kXml =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<method name='ListInhibitors'><arg type='a(ssssuu)' direction='out'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.PolicyKit1.Authority'>"
        "<method name='CheckAuthorization'><arg type='(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{ss}' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='(bba{ss})' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeLogind::onCall, nullptr, nullptr, {}};
    auto own = [c](const char* name) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (r) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
      }
      return answer == 1;
    };
    if (c &&
        g_dbus_connection_register_object(c, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr) &&
        g_dbus_connection_register_object(c, "/org/freedesktop/PolicyKit1/Authority", info->interfaces[1], &vtable,
                                          this, nullptr, nullptr))
      served_ = own("org.freedesktop.login1") && own("org.freedesktop.PolicyKit1");
    {
      std::lock_guard<std::mutex> lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    std::lock_guard<std::mutex> lock(self->m_);
    if (g_strcmp0(method, "ListInhibitors") == 0) {
      self->prune();
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssuu)"));
      for (const auto& h : self->held_)
        g_variant_builder_add(&b, "(ssssuu)", h.what.c_str(), h.who.c_str(), h.why.c_str(), h.mode.c_str(),
                              static_cast<guint32>(getuid()), static_cast<guint32>(getpid()));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ssssuu))", &b));
      return;
    }
    if (g_strcmp0(method, "CheckAuthorization") == 0) {
      ++self->polkitChecks;
      guint32 flags = 0;
      const gchar* action = "";
      g_variant_get_child(params, 1, "&s", &action);
      g_variant_get_child(params, 3, "u", &flags);
      self->polkitFlags = flags;
      self->lastAction_ = action;
      Rule rule{false, self->challenge.load()};
      if (auto it = self->rules_.find(action); it != self->rules_.end()) rule = it->second;
      GVariantBuilder details;
      g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("((bba{ss}))", gboolean(rule.authorized), gboolean(rule.challenge), &details));
      return;
    }
    ++self->inhibitCalls;
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    bool refused = self->refuse;
    if (auto check = self->checks_.find(what); check != self->checks_.end()) {
      auto rule = self->rules_.find(check->second);
      refused |= rule == self->rules_.end() || !rule->second.authorized;
    }
    if (refused) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    if (self->silent) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(h)", 0));
      return;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    self->held_.push_back({what, who, why, mode, p[0]});
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  PrivateBus bus_;
  std::string address_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false, served_ = false;
  std::vector<Held> held_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, std::string> checks_;  // what → the action Inhibit checks it as
  std::string lastAction_;
};

}  // namespace postvine::gtk::testing
