#pragma once
// The D-Bus connections the desktop services use. Null when there is no such bus; never starts one.

typedef struct _GDBusConnection GDBusConnection;

namespace kestrova {

// The user's session bus, when its address is known (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus).
GDBusConnection* sessionBus();
// The system bus, when it answers.
GDBusConnection* systemBus();

}  // namespace kestrova
