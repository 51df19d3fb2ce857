/*
 * Uses ownership of a bus name as the lock that lets one process per session go on. claim()
 * requests the name; the winner exports an object with a Reopen method, and a loser either calls
 * that method on the winner or just reports that one is running. The instance handed back holds
 * the registration, so it must live as long as reopening should work.
 */
#include "platform/linux/single_instance.h"

#include "platform/linux/dbus_buses.h"

#include <gio/gio.h>

namespace kestrova {

namespace {

constexpr const char* objectPath = "/link/kestrova/Link";
constexpr const char* interfaceName = "link.kestrova.Link";
constexpr const char* introspection =
    "<node><interface name='link.kestrova.Link'><method name='Reopen'/></interface></node>";

GDBusInterfaceInfo* interfaceInfo() {
  // Parsed once and kept until the process ends, so the pointer handed out stays valid for the
  // registration.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

}  // namespace

SingleInstance::Outcome SingleInstance::claim(std::function<void()> onReopen, std::unique_ptr<SingleInstance>& claimed,
                                              bool reopen, GDBusConnection* bus, const char* name) {
  if (!bus) bus = sessionBus();
  if (!bus || !interfaceInfo()) return Outcome::noBus;
  GError* error = nullptr;
  // Asked synchronously, once at start: the answer decides whether this process runs at all.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return Outcome::noBus;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1 || result == 4) {  // primary owner, or already owner
    auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
    instance->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    instance->onReopen_ = std::move(onReopen);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          // Answered before onReopen_ runs, so the calling process is not kept waiting while this
          // one acts.
          g_dbus_method_invocation_return_value(invocation, nullptr);
          auto* me = static_cast<SingleInstance*>(self);
          if (me->onReopen_) me->onReopen_();
        },
        nullptr,
        nullptr,
        {}};
    // The raw pointer stays valid after the move into `claimed`, since only the unique_ptr moves,
    // not the object.
    instance->registration_ =
        g_dbus_connection_register_object(bus, objectPath, interfaceInfo(), &vtable, instance.get(), nullptr, nullptr);
    claimed = std::move(instance);
    return Outcome::first;
  }
  // The request refused queueing, so here another connection owns the name.
  if (!reopen) return Outcome::running;
  GVariant* done = g_dbus_connection_call_sync(bus, name, objectPath, interfaceName, "Reopen", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!done) {
    g_error_free(error);
    return Outcome::noBus;  // the other one does not answer: better two than none
  }
  g_variant_unref(done);
  return Outcome::reopened;
}

SingleInstance::~SingleInstance() {
  // Unregistered before the bus reference is dropped, since the callback holds a raw pointer to
  // this object; 0 means nothing was registered.
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  // The name goes with the connection when the process ends.
  g_object_unref(bus_);
}

}  // namespace kestrova
