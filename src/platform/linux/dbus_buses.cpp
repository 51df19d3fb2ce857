#include "platform/linux/dbus_buses.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace kestrova {

namespace {

// Without an address or a socket GLib would try to launch a bus of its own, which is not ours to do.
bool sessionBusAddressKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

GDBusConnection* connect(GBusType type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
  if (error) g_error_free(error);
  return bus;
}

}  // namespace

GDBusConnection* openSessionBus() {
  if (!sessionBusAddressKnown()) return nullptr;
  GDBusConnection* bus = connect(G_BUS_TYPE_SESSION);
  // GLib's shared session connection would otherwise end the whole program when the bus goes away.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

GDBusConnection* sessionBus() {
  static GDBusConnection* bus = openSessionBus();
  return bus;
}

GDBusConnection* systemBus() {
  static GDBusConnection* bus = [] {
    struct stat info {};
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if ((!address || !*address) && ::stat("/run/dbus/system_bus_socket", &info) != 0) return (GDBusConnection*)nullptr;
    return connect(G_BUS_TYPE_SYSTEM);
  }();
  return bus;
}

}  // namespace kestrova
