// Keeping the display awake through a screen saver service on a private session bus: the hold is asked for with the
// program's name and reason, released with the service's cookie, and released even when the release comes first.

#include "platform/linux/dbus_display_sleep.h"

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

namespace {

// A session bus of our own with nothing on it.
struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  std::string folder;

  PrivateBus() {
    char pattern[] = "/tmp/kestrova-bus-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
           "<busconfig><type>session</type><listen>unix:dir="
        << folder
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + folder + "/bus.conf").c_str(),
               "--print-address=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
};

// The desktop's screen saver, as far as holds go.
struct ScreenSaver {
  std::vector<std::string> calls;  // "Inhibit <app> <reason>", "UnInhibit <cookie>"
  guint32 nextCookie = 41;
  bool answerLater = false;
  GDBusMethodInvocation* held = nullptr;  // an Inhibit not answered yet

  void answer(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++nextCookie));
  }
};

void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* saver = static_cast<ScreenSaver*>(data);
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar* app = nullptr;
    const gchar* reason = nullptr;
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
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

}  // namespace

TEST(DbusDisplaySleep, HoldsAndReleasesThroughTheScreenSaverService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  GDBusConnection* client = bus.connect();
  GDBusConnection* service = bus.connect();
  ASSERT_TRUE(client && service);

  DbusDisplaySleep sleep(client);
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
  ASSERT_TRUE(spinUntil([&] { return sleep.available(); }));

  const std::uint32_t first = sleep.preventIdleDisplaySleep("Kestrova on the Apple Watch is controlling Logic Pro");
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 1; }));
  EXPECT_EQ(saver.calls[0], "Inhibit Kestrova Link Kestrova on the Apple Watch is controlling Logic Pro");
  sleep.release(first);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 2; }));
  EXPECT_EQ(saver.calls[1], "UnInhibit 42");

  // Released before the service answered: undone as soon as the answer is in.
  saver.answerLater = true;
  const std::uint32_t second = sleep.preventIdleDisplaySleep("again");
  ASSERT_TRUE(spinUntil([&] { return saver.held != nullptr; }));
  sleep.release(second);
  saver.answer(saver.held);
  ASSERT_TRUE(spinUntil([&] { return saver.calls.size() == 4; }));
  EXPECT_EQ(saver.calls[3], "UnInhibit 43");

  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(service);
  g_object_unref(client);
}
