#pragma once
// The D-Bus connections the desktop services use. Null when there is no such bus; never starts one.

typedef struct _GDBusConnection GDBusConnection;

namespace kestrova {

// The user's session bus, when its address is known (DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus), opened
// once for the life of the program.
GDBusConnection* sessionBus();
// The session bus as it is now, for a caller that looks again each time (the bus may have come or gone): a new
// reference, to be released with g_object_unref; null without a bus. Its going away never ends the program.
GDBusConnection* openSessionBus();
// The system bus, when it answers.
GDBusConnection* systemBus();

}  // namespace kestrova
