/*
 * Asks the desktop's screen saver service to hold off idle blanking, without waiting for its
 * answer. Each request gets a local id and an entry in holds_ at once; onInhibited() later fills
 * in the service's cookie, which is what undoing the hold takes. Replies and the name watch arrive
 * through GLib's main context, so they need its loop to run.
 */
#include "platform/linux/dbus_display_sleep.h"

#include "platform/linux/dbus_buses.h"

#include <gio/gio.h>

namespace kestrova {

namespace {
constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* path = "/org/freedesktop/ScreenSaver";

struct Pending {
  DbusDisplaySleep* owner;
  std::uint32_t id;
};
}  // namespace

DbusDisplaySleep::DbusDisplaySleep(GDBusConnection* bus) : bus_(bus ? bus : sessionBus()) {
  if (!bus_) return;
  g_object_ref(bus_);
  cancel_ = g_cancellable_new();
  // present_ stays false until the watch reports an owner for the name, so a request made right
  // after construction returns 0.
  watch_ = g_bus_watch_name_on_connection(
      bus_, service, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<DbusDisplaySleep*>(self)->present_ = true;
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<DbusDisplaySleep*>(self);
        me->present_ = false;
        // A screen saver that went away took its inhibitions with it.
        for (auto& [id, hold] : me->holds_) hold.cookie.reset();
      },
      this, nullptr);
}

DbusDisplaySleep::~DbusDisplaySleep() {
  if (!bus_) return;
  g_bus_unwatch_name(watch_);
  // Replies still pending now finish with a cancelled error, which tells onInhibited() not to
  // touch this object.
  g_cancellable_cancel(cancel_);
  for (auto& [id, hold] : holds_)
    if (hold.cookie) uninhibit(*hold.cookie);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

// A nonzero id means that the request was sent, not that the display is held yet.
std::uint32_t DbusDisplaySleep::preventIdleDisplaySleep(const std::string& reason) {
  if (!bus_ || !present_) return 0;
  const std::uint32_t id = next_++;
  holds_[id] = Hold{};
  g_dbus_connection_call(bus_, service, path, service, "Inhibit",
                         g_variant_new("(ss)", "Kestrova Link", reason.c_str()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, &DbusDisplaySleep::onInhibited, new Pending{this, id});
  return id;
}

void DbusDisplaySleep::onInhibited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the owner is gone
    // Refused or timed out after 5000 ms: the id is forgotten, so a later release() of it does
    // nothing.
    pending->owner->holds_.erase(pending->id);
    return;
  }
  std::uint32_t cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  DbusDisplaySleep* self = pending->owner;
  auto hold = self->holds_.find(pending->id);
  if (hold == self->holds_.end()) return;
  // If id 1 was released before its cookie 77 came, release() could only mark the entry; 77 is
  // handed back here and the entry goes.
  if (hold->second.released) {
    self->uninhibit(cookie);
    self->holds_.erase(hold);
  } else {
    hold->second.cookie = cookie;
  }
}

void DbusDisplaySleep::release(std::uint32_t assertion) {
  auto hold = holds_.find(assertion);
  if (hold == holds_.end()) return;
  if (!hold->second.cookie) {
    hold->second.released = true;  // undone when the answer comes
    return;
  }
  uninhibit(*hold->second.cookie);
  holds_.erase(hold);
}

// Without a callback or cancellable the call outlives this object's own cancelling, and its result
// is not looked at.
void DbusDisplaySleep::uninhibit(std::uint32_t cookie) {
  g_dbus_connection_call(bus_, service, path, service, "UnInhibit", g_variant_new("(u)", cookie), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

}  // namespace kestrova
