/*
 * Finds the logind session through a chain of asynchronous calls and then answers lock queries
 * from a cached property. The constructor asks for the session's object path, onSession() builds a
 * proxy for it and onProxy() stores that proxy. Until the chain is complete, or if a step fails,
 * isLocked() returns false. One cancellable covers both calls, so the destructor can stop
 * whichever is pending.
 */
#include "platform/linux/logind_screen_lock.h"

#include "platform/linux/dbus_buses.h"

#include <gio/gio.h>

#include <cstdlib>

#include <unistd.h>

namespace kestrova {

namespace {
constexpr const char* logind = "org.freedesktop.login1";

// Takes ownership of the error and frees it; callers must not use it afterwards.
bool cancelled(GError* error) {
  const bool yes = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  return yes;
}
}  // namespace

LogindScreenLock::LogindScreenLock(GDBusConnection* bus) : bus_(bus ? bus : systemBus()) {
  if (!bus_) return;
  g_object_ref(bus_);
  cancel_ = g_cancellable_new();
  // The desktop session this program runs in: named by the environment, or found from our process.
  const char* id = std::getenv("XDG_SESSION_ID");
  // An empty variable counts as unset. This condition and the one choosing the method must agree:
  // GetSession takes a string, GetSessionByPID an unsigned number.
  GVariant* args = id && *id ? g_variant_new("(s)", id) : g_variant_new("(u)", static_cast<guint32>(::getpid()));
  g_dbus_connection_call(bus_, logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         id && *id ? "GetSession" : "GetSessionByPID", args, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, &LogindScreenLock::onSession, this);
}

LogindScreenLock::~LogindScreenLock() {
  if (!bus_) return;
  // A pending call now ends in an error, and both callbacks return on an error before they touch
  // their data pointer, which may be dangling by then.
  g_cancellable_cancel(cancel_);
  if (session_) g_object_unref(session_);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

void LogindScreenLock::onSession(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) {
    cancelled(error);
    return;  // no logind, or not in a session: never locked
  }
  auto* self = static_cast<LogindScreenLock*>(data);
  // Borrowed from the reply, which is why the reply is released only after the proxy call has
  // taken the path.
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  g_dbus_proxy_new(self->bus_, G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, nullptr, logind, path,
                   "org.freedesktop.login1.Session", self->cancel_, &LogindScreenLock::onProxy, self);
  g_variant_unref(reply);
}

void LogindScreenLock::onProxy(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
  if (error) {
    cancelled(error);
    return;
  }
  // The proxy's reference passes to session_, and the destructor releases it.
  static_cast<LogindScreenLock*>(data)->session_ = proxy;
}

bool LogindScreenLock::isLocked() const {
  if (!session_) return false;
  GVariant* hint = g_dbus_proxy_get_cached_property(session_, "LockedHint");
  if (!hint) return false;
  // The type is checked first, since reading a boolean from another type is an error in GLib.
  const bool locked = g_variant_is_of_type(hint, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(hint);
  g_variant_unref(hint);
  return locked;
}

}  // namespace kestrova
