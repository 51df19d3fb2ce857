// Keeping the display awake through a screen saver service on a private session bus: the hold is asked for with the
// program's name and reason, released with the service's cookie, and released even when the release comes first.

#include "platform/linux/dbus_display_sleep.h"

#include "support/private_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace kestrova;
using kestrova::test::PrivateBus;

namespace {

// The desktop's screen saver, as far as holds go.
struct ScreenSaver {
  // Both methods append here in order of arrival, so the test waits on the size and then checks
  // the newest entry.
  std::vector<std::string> calls;  // "Inhibit <app> <reason>", "UnInhibit <cookie>"
  // Raised before it is sent: the first hold gets 42 and the second 43.
  guint32 nextCookie = 41;
  // When set, Inhibit is recorded but its reply is parked in held until the test calls answer()
  // itself.
  bool answerLater = false;
  GDBusMethodInvocation* held = nullptr;  // an Inhibit not answered yet

  // Serves both the immediate reply and the late one, so cookies are numbered in the order of the
  // answers, not of the requests.
  void answer(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++nextCookie));
  }
};

// Anything that is not Inhibit is handled as UnInhibit. That is enough because the interface
// registered below declares just these two methods, and GDBus turns down others before they get
// here.
void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* saver = static_cast<ScreenSaver*>(data);
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar* app = nullptr;
    const gchar* reason = nullptr;
    // The & in the format borrows the strings from args instead of copying them, so they are put
    // into a std::string before this call returns.
    g_variant_get(args, "(&s&s)", &app, &reason);
    saver->calls.push_back(std::string("Inhibit ") + app + " " + reason);
    if (saver->answerLater) {
      saver->held = invocation;
    } else {
      saver->answer(invocation);
    }
  } else {
    guint32 cookie = 0;
    g_variant_get(args, "(u)", &cookie);
    saver->calls.push_back("UnInhibit " + std::to_string(cookie));
    // A null value sends an empty reply, which still completes the caller's method call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Client and service share this thread's main context, so neither side's messages are handled
// unless it is iterated. The iteration does not block, and the sleep of 1 ms over at most 2000
// rounds gives up after roughly two seconds; the result is the condition's final value.
bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

}  // namespace

// Two connections to the same bus stand for the program and the desktop, so the calls really
// travel through the daemon.
TEST(DbusDisplaySleep, HoldsAndReleasesThroughTheScreenSaverService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  GDBusConnection* client = bus.connect();
  GDBusConnection* service = bus.connect();
  ASSERT_TRUE(client && service);

  DbusDisplaySleep sleep(client);
  // Asked before the name has an owner: the result 0 means no hold, and the same object must
  // notice the service when it appears later.
  EXPECT_EQ(sleep.preventIdleDisplaySleep("why"), 0u) << "no service yet: nothing is held";

  ScreenSaver saver;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.ScreenSaver'><method name='Inhibit'><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='u' direction='out'/></method><method name='UnInhibit'>"
      "<arg type='u' direction='in'/></method></interface></node>",
      nullptr);
  const GDBusInterfaceVTable vtable = {methodCall, nullptr, nullptr, {}};
  ASSERT_GT(g_dbus_connection_register_object(service, "/org/freedesktop/ScreenSaver", node->interfaces[0], &vtable,
                                              &saver, nullptr, nullptr),
            0u);
  const guint owner = g_bus_own_name_on_connection(service, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   nullptr, nullptr, nullptr, nullptr);
  // Owning the name and hearing about it are both asynchronous, so the first hold has to wait
  // until the client has seen the owner.
  ASSERT_TRUE(spinUntil([&] { return sleep.available(); }));

  // The returned number is the caller's handle for release(), not the service's cookie: it is
  // checked here before the test has waited for any call to arrive.
  const std::uint32_t first = sleep.preventIdleDisplaySleep("Kestrova on the Apple Watch is controlling Logic Pro");
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 1; }));
  EXPECT_EQ(saver.calls[0], "Inhibit Kestrova Link Kestrova on the Apple Watch is controlling Logic Pro");
  sleep.release(first);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 2; }));
  EXPECT_EQ(saver.calls[1], "UnInhibit 42");

  // Released before the service answered: undone as soon as the answer is in.
  saver.answerLater = true;
  // Returns although the service holds back its reply, so the handle exists before any cookie
  // does.
  const std::uint32_t second = sleep.preventIdleDisplaySleep("again");
  ASSERT_TRUE(spinUntil([&] { return saver.held != nullptr; }));
  sleep.release(second);
  saver.answer(saver.held);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 4; }));
  // The calls are now Inhibit, UnInhibit 42, Inhibit, UnInhibit 43. The last could only be sent
  // after the late answer, since that is what brought the cookie 43.
  EXPECT_EQ(saver.calls[3], "UnInhibit 43");

  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(service);
  g_object_unref(client);
}
