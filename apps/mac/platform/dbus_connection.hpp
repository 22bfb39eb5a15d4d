// A D-Bus connection of a back end's own to one message bus, closed when it goes, so that a
// back end never shares (or waits on) GIO's process-wide bus singletons. Internal to the platform
// back ends' sources.
#pragma once

#include <gio/gio.h>

#include <string>

namespace postvine::gtk {

class BusConnection {
 public:
  // `address` empty: the bus of type `fallback` (the session or the system bus). None when that
  // bus has no address or cannot be reached.
  BusConnection(const std::string& address, GBusType fallback) {
    std::string addr = address;
    if (addr.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(fallback, nullptr, nullptr);
      addr = found ? found : "";
      g_free(found);
    }
    if (addr.empty()) return;
    c_ = g_dbus_connection_new_for_address_sync(addr.c_str(),
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
  }
  ~BusConnection() {
    if (!c_) return;
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  GDBusConnection* get() const { return c_; }

 private:
  GDBusConnection* c_ = nullptr;
};

}  // namespace postvine::gtk
