// The real program on a display of its own (Xvfb) and a session bus of its own, where no panel hosts status icons: the
// onboarding window shows its four steps and its own Quit and "Open at Login" in the accessibility tree, a pairing
// question from loopback is left open by Return and answered by a click on "Allow", and the menu's "Open at Login"
// ticks only when the autostart entry could be written.

#include "shell/welcome_model.h"
#include "support/temp_home.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define KESTROVA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVA_LEAK_CHECKED 1
#endif
#endif
#ifdef KESTROVA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned keyReturn = 0xff0d;  // the X keysym of Return

// One GET; the body of the reply, empty when nothing answered.
std::string get(std::uint16_t port, const std::string& target) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    const std::size_t headEnd = boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), "\r\n\r\n");
    const std::size_t at = reply.find("Content-Length: ");
    if (at == std::string::npos) return {};
    const std::size_t length = std::stoul(reply.substr(at + 16));
    if (reply.size() < headEnd + length) {
      boost::asio::read(socket, boost::asio::dynamic_buffer(reply),
                        boost::asio::transfer_exactly(headEnd + length - reply.size()));
    }
    return reply.substr(headEnd);
  } catch (const std::exception&) {
    return {};
  }
}

// A child process, ended with SIGTERM (then SIGKILL) when this goes away.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// Starts `argv` with stdout going to a pipe whose first line is returned (Xvfb's display, the bus address).
std::string startReadingLine(Child& child, std::vector<std::string> argv, int outFd, const std::string& log) {
  int out[2];
  if (::pipe(out) != 0) return {};
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(out[0]);
    if (out[1] != outFd) {
      ::dup2(out[1], outFd);
      ::close(out[1]);
    }
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (outFd != STDOUT_FILENO) ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  return line;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string nameOf(AtspiAccessible* accessible) {
  gchar* name = atspi_accessible_get_name(accessible, nullptr);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// Every name in the tree below `accessible`, to a depth that covers a window's widgets.
// With `onlyVisible`, hidden widgets and all below them are left out (GTK keeps them in the tree).
void collectNames(AtspiAccessible* accessible, std::set<std::string>& names, bool onlyVisible, int depth = 0) {
  if (!accessible || depth > 14) return;
  names.insert(nameOf(accessible));
  const gint count = atspi_accessible_get_child_count(accessible, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr);
    if (!child) continue;
    AtspiStateSet* states = atspi_accessible_get_state_set(child);
    if (!onlyVisible || (states && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE)))
      collectNames(child, names, onlyVisible, depth + 1);
    if (states) g_object_unref(states);
    g_object_unref(child);
  }
}

// The names in our program's windows, or nothing while it is not in the tree yet.
std::set<std::string> programNames(bool onlyVisible = false) {
  std::set<std::string> names;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && nameOf(app) == "kestrova-link") collectNames(app, names, onlyVisible);
    if (app) g_object_unref(app);
  }
  g_object_unref(desktop);
  return names;
}

// Presses the first button named `name` in our program's windows; false when there is none.
bool pressButton(AtspiAccessible* accessible, const std::string& name, int depth = 0) {
  if (!accessible || depth > 14) return false;
  if (atspi_accessible_get_role(accessible, nullptr) == ATSPI_ROLE_PUSH_BUTTON && nameOf(accessible) == name) {
    AtspiAction* action = atspi_accessible_get_action_iface(accessible);
    const bool done = action && atspi_action_do_action(action, 0, nullptr);
    if (action) g_object_unref(action);
    return done;
  }
  bool done = false;
  const gint count = atspi_accessible_get_child_count(accessible, nullptr);
  for (gint i = 0; i < count && !done; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr);
    done = pressButton(child, name, depth + 1);
    if (child) g_object_unref(child);
  }
  return done;
}

bool pressProgramButton(const std::string& name) {
  bool done = false;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && !done; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && nameOf(app) == "kestrova-link") done = pressButton(app, name);
    if (app) g_object_unref(app);
  }
  g_object_unref(desktop);
  return done;
}

// Polls until `check` holds: waiting for another process to draw is not timed behaviour under test.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 300; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One row of the status menu as a panel reads it.
struct TrayRow {
  std::int32_t id = 0;
  std::string label;    // "-" for a separator
  bool ticked = false;  // a check mark (dbusmenu leaves out a "toggle-state" of 0)
};

// The program's unique name on the bus and its exported menu, once it has one.
GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}
constexpr const char* menuPath = "/org/ayatana/NotificationItem/kestrova_link/Menu";

// The status menu's rows as a panel reads them (dbusmenu on the session bus). Empty while the program has not
// exported it. `owner` is set to the bus name that exported it.
std::vector<TrayRow> trayRows(const std::string& address, std::string* owner = nullptr) {
  std::vector<TrayRow> rows;
  GDBusConnection* bus = connectTo(address);
  if (!bus) return rows;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  if (names) g_variant_get(names, "(as)", &iter);
  while (iter && rows.empty() && g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    const gchar* properties[] = {"label", "type", "toggle-state", nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        bus, name, menuPath, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, properties),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!layout) continue;
    if (owner) *owner = name;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(item, 1);
      const gchar* text = nullptr;
      const gchar* type = nullptr;
      TrayRow row;
      g_variant_get_child(item, 0, "i", &row.id);
      g_variant_lookup(props, "label", "&s", &text);
      g_variant_lookup(props, "type", "&s", &type);
      gint toggle = 0;
      g_variant_lookup(props, "toggle-state", "i", &toggle);
      row.ticked = toggle == 1;
      row.label = type && std::string(type) == "separator" ? "-" : text ? text : "";
      rows.push_back(row);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  if (iter) g_variant_iter_free(iter);
  if (names) g_variant_unref(names);
  g_object_unref(bus);
  return rows;
}

std::vector<std::string> trayMenu(const std::string& address) {
  std::vector<std::string> labels;
  for (const TrayRow& row : trayRows(address)) labels.push_back(row.label);
  return labels;
}

// Whether "Open at Login" is ticked after a panel clicked it; nothing when the row was not there. The click is
// handled on the program's loop before the layout asked for after it.
std::optional<bool> clickOpenAtLogin(const std::string& address) {
  std::string owner;
  std::int32_t id = -1;
  for (const TrayRow& row : trayRows(address, &owner))
    if (row.label == "Open at Login") id = row.id;
  if (id < 0) return std::nullopt;
  GDBusConnection* bus = connectTo(address);
  if (!bus) return std::nullopt;
  GVariant* done = g_dbus_connection_call_sync(bus, owner.c_str(), menuPath, "com.canonical.dbusmenu", "Event",
                                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (done) g_variant_unref(done);
  g_object_unref(bus);
  for (const TrayRow& row : trayRows(address))
    if (row.label == "Open at Login") return row.ticked;
  return std::nullopt;
}

bool has(const std::set<std::string>& names, const std::string& name) { return names.count(name) > 0; }

// Needs Xvfb, a session bus and the accessibility bus; CI has them all.
bool missingForCi(std::string& what) {
  for (const char* program : {"Xvfb", "dbus-daemon"})
    if (!onPath(program)) what = std::string(program) + " is not installed (scripts/install-deps installs it)";
  if (what.empty() && !std::filesystem::exists("/usr/share/dbus-1/services/org.a11y.Bus.service"))
    what = "the accessibility bus (at-spi2-core) is not installed";
  return !what.empty();
}

}  // namespace

// Skips when a service is missing, unless KESTROVA_REQUIRE_XVFB asks for it (CI does).
#define SKIP_UNLESS_REQUIRED(why)                                                                   \
  do {                                                                                              \
    if (std::getenv("KESTROVA_REQUIRE_XVFB")) FAIL() << "KESTROVA_REQUIRE_XVFB is set but " << why; \
    GTEST_SKIP() << why;                                                                            \
  } while (false)

TEST(DesktopUnderXvfb, OnboardingShowsFourStepsAndOnlyAClickAllowsAPairingWatch) {
  std::string missing;
  if (missingForCi(missing)) {
    if (std::getenv("KESTROVA_REQUIRE_XVFB")) FAIL() << "KESTROVA_REQUIRE_XVFB is set but " << missing;
    GTEST_SKIP() << missing;
  }

  kestrova::test::TempHome home;
  const std::string root = home.root();
  home.setVariable("XDG_RUNTIME_DIR", root);

  Child xvfb;
  const std::string display =
      startReadingLine(xvfb, {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                       3, root + "/xvfb.log");
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  home.setVariable("DISPLAY", ":" + display);
  home.setVariable("WAYLAND_DISPLAY", std::nullopt);

  // A session bus that offers only the accessibility bus: nothing of the developer's session is reached.
  std::filesystem::create_directories(root + "/services");
  std::filesystem::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service",
                             root + "/services/org.a11y.Bus.service");
  std::ofstream(root + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << root << "</listen><servicedir>" << root
      << "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  Child bus;
  const std::string address =
      startReadingLine(bus, {"dbus-daemon", "--nofork", "--config-file=" + root + "/bus.conf", "--print-address=1"},
                       STDOUT_FILENO, root + "/bus.log");
  ASSERT_FALSE(address.empty()) << "the session bus did not start";
  home.setVariable("DBUS_SESSION_BUS_ADDRESS", address);
  home.setVariable("NO_AT_BRIDGE", std::nullopt);

  // Under the address sanitizer: GTK and the libraries under it keep caches for the life of the process and never
  // free them. Only this program loads them, so only it is told to overlook what they keep.
  const char* inherited = std::getenv("LSAN_OPTIONS");
  const std::string leakOptions = (inherited && *inherited ? std::string(inherited) + ":" : std::string()) +
                                  "suppressions=" KESTROVA_DESKTOP_LEAK_SUPPRESSIONS;
  Child program;
  program.pid = ::fork();
  if (program.pid == 0) {
    ::setenv("KESTROVA_PORT", "0", 1);  // it binds a free port and says which
    ::setenv("KESTROVA_MIDI", "none", 1);
    ::setenv("LSAN_OPTIONS", leakOptions.c_str(), 1);
    int log = ::open((root + "/program.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execl(KESTROVA_BINARY, KESTROVA_BINARY, "--welcome", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const std::regex listening("watch server on \\S*:([0-9]+)");
  std::smatch line;
  std::string said;
  ASSERT_TRUE(eventually([&] { return std::regex_search(said = fileText(root + "/program.log"), line, listening); }))
      << "no start-up line; the program said:\n"
      << said;
  const auto port = static_cast<std::uint16_t>(std::stoi(line[1]));

#ifdef KESTROVA_LEAK_CHECKED
  // The accessibility client keeps what it is sent while this test queries it (names, states) for the life of
  // the process, so nothing this thread allocates from here on is leak-checked. The program under test keeps its
  // own leak check.
  __lsan::ScopedDisabler accessibilityCaches;
#endif
  ASSERT_EQ(atspi_init(), 0);
  std::set<std::string> names;
  const bool found = eventually([&] {
    names = programNames();
    return has(names, "Apple Watch");
  });
  ASSERT_TRUE(found) << "the onboarding window never appeared in the accessibility tree; the program said:\n"
                     << fileText(root + "/program.log") << "Xvfb said:\n"
                     << fileText(root + "/xvfb.log");
  for (const char* step : {"Kestrova Link", "Your DAW", "Show your regions", "Show your track colours", "Apple Watch",
                           "Use a Code", "Use in a browser", "Show QR Code"})
    EXPECT_TRUE(has(names, step)) << step;
  // The page's code appears only when asked for, with its address (or why there is none), and the key never as text.
  const std::string scanHint = kestrova::WelcomeModel::pageCodeHint;
  const std::string missingKey = kestrova::WelcomeModel::pageCodeMissing;
  std::set<std::string> shown = programNames(true);
  EXPECT_FALSE(has(shown, scanHint));
  ASSERT_TRUE(pressProgramButton("Show QR Code"));
  ASSERT_TRUE(eventually([&] {
    shown = programNames(true);
    return has(shown, "Hide QR Code") && (has(shown, scanHint) || has(shown, missingKey));
  })) << ::testing::PrintToString(shown);
  const std::regex pageAddress("http://[0-9.]+:" + std::to_string(port) + "/app/");
  if (has(shown, scanHint)) {
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& n) {
      return std::regex_match(n, pageAddress);
    })) << ::testing::PrintToString(shown);
  }
  for (const std::string& n : shown) EXPECT_EQ(n.find("#k="), std::string::npos) << n;
  ASSERT_TRUE(pressProgramButton("Hide QR Code"));
  EXPECT_TRUE(eventually([&] {
    shown = programNames(true);
    return has(shown, "Show QR Code") && !has(shown, scanHint) && !has(shown, missingKey);
  })) << ::testing::PrintToString(shown);
  // No panel hosts status items here: the window has what the menu would have.
  for (const char* control : {"Open at Login", "Quit Kestrova Link"}) EXPECT_TRUE(has(names, control)) << control;
  EXPECT_NE(fileText(root + "/program.log").find("no panel on this desktop shows status icons"), std::string::npos)
      << fileText(root + "/program.log");

  auto answer = std::async(std::launch::async, [port] { return get(port, "/pairask?watch=Test%20Watch"); });
  const std::string question = "Allow the watch \u201CTest Watch\u201D to control your DAW on this computer?";
  ASSERT_TRUE(eventually([&] { return has(programNames(), question); })) << "no pairing window; the program said:\n"
                                                                         << fileText(root + "/program.log");
  EXPECT_TRUE(has(programNames(), "Only allow a watch that's yours."));
  EXPECT_TRUE(has(programNames(), "From 127.0.0.1."));
  // No key allows: Return, pressed well after the question's first half second, leaves it open.
  for (int i = 0; i < 3; ++i) {
    atspi_generate_keyboard_event(keyReturn, nullptr, ATSPI_KEY_SYM, nullptr);
    EXPECT_NE(answer.wait_for(1s), std::future_status::ready) << "Return answered the question";
  }
  // A click on "Allow" does.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    pressProgramButton("Allow");
    answered = answer.wait_for(1s) == std::future_status::ready;
  }
  ASSERT_TRUE(answered) << "a click on Allow did not answer the question";
  const std::string body = answer.get();
  EXPECT_EQ(body.rfind("{\"ok\":true,\"key\":\"", 0), 0u) << body;
  EXPECT_TRUE(eventually([&] { return !has(programNames(), question); })) << "the pairing window stayed";

  // The watch that just asked is connected; the menu a panel shows says so within the icon's second.
  const std::vector<std::string> expected = {"DAW: waiting for it to find Kestrova",
                                             "Watch: connected",
                                             "Wi-Fi only",
                                             "-",
                                             "Set Up Kestrova\u2026",
                                             "-",
                                             "Open at Login",
                                             "-",
                                             "Quit Kestrova Link"};
  std::vector<std::string> menu;
  EXPECT_TRUE(eventually([&] { return (menu = trayMenu(address)) == expected; })) << ::testing::PrintToString(menu);

  // "Open at Login" shows no tick when the entry cannot be written, and ticks when it is.
  const std::string autostart = root + "/config/autostart";
  std::ofstream(autostart) << "a file where the folder should be";
  EXPECT_EQ(clickOpenAtLogin(address), false) << "the tick shows an entry that could not be written";
  std::filesystem::remove(autostart);
  EXPECT_EQ(clickOpenAtLogin(address), true);
  EXPECT_TRUE(std::filesystem::exists(autostart + "/kestrova-link.desktop"));

  const int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ", and the program said:\n"
                                                             << fileText(root + "/program.log");
  atspi_exit();
}
