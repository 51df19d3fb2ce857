// Runs the real program: it starts, serves the watch on loopback, and ends cleanly on SIGTERM. It runs in a scratch
// home with no session bus, so it never reads or makes the developer's own watch key, and on a port it picks itself.

#include "support/private_bus.h"
#include "support/real_program.h"
#include "support/temp_home.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

namespace {

using kestrova::test::Clock;
using kestrova::test::readUntil;

// One GET over a fresh connection, with a time-out; empty when nothing answered.
std::string get(std::uint16_t port, const std::string& target) {
  return kestrova::test::exchange(port, "GET", target, std::chrono::seconds(5));
}

// Starts the program with `env` set, and waits (bounded) for its start-up line; the port it names, if any.
struct Started {
  pid_t pid = -1;
  int output = -1;
  std::string printed;
  std::optional<std::uint16_t> port;

  Started() {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      dup2(pipeFds[1], STDERR_FILENO);
      close(pipeFds[0]);
      execl(KESTROVA_BINARY, KESTROVA_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    output = pipeFds[0];
    // Coming up is not timed behaviour under test: wait, bounded, for the start-up line.
    const std::regex listening("watch server on \\S*:([0-9]+)");
    std::smatch found;
    readUntil(output, printed, Clock::now() + std::chrono::seconds(20),
              [&] { return std::regex_search(printed, found, listening); });
    if (std::regex_search(printed, found, listening)) port = static_cast<std::uint16_t>(std::stoi(found[1]));
  }
  // Sends SIGTERM and waits, bounded, for the end; the wait status, or nothing when it did not end.
  std::optional<int> terminate() {
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      ::poll(nullptr, 0, 10);
    }
    return std::nullopt;
  }
  ~Started() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }
};

}  // namespace

TEST(Program, AKeyringThatNeverAnswersHoldsUpNeitherServingNorQuitting) {
  kestrova::test::TempHome home;
  home.setVariable("KESTROVA_PORT", "0");
  home.setVariable("KESTROVA_MIDI", "none");
  home.setVariable("KESTROVA_RELAY", std::nullopt);
  home.setVariable("DISPLAY", std::nullopt);
  home.setVariable("WAYLAND_DISPLAY", std::nullopt);

  // A Secret Service that takes every call and answers none, as a keyring waiting on its unlock prompt does.
  kestrova::test::PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  GDBusConnection* service = bus.connect();
  ASSERT_TRUE(service);
  GVariant* owned =
      g_dbus_connection_call_sync(service, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  ASSERT_TRUE(owned);
  g_variant_unref(owned);
  const guint filter = g_dbus_connection_add_filter(
      service,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;  // taken, never answered
        }
        return message;
      },
      nullptr, nullptr);
  home.setVariable("DBUS_SESSION_BUS_ADDRESS", bus.address);

  Started program;
  ASSERT_TRUE(program.port) << "no start-up line while the keyring waits; the program said:\n" << program.printed;
  const std::string reply = get(*program.port, "/state");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  const auto status = program.terminate();
  ASSERT_TRUE(status) << "SIGTERM did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  g_dbus_connection_remove_filter(service, filter);
  g_object_unref(service);
}

TEST(Program, ServesStateOnLoopbackAndEndsCleanlyOnSigterm) {
  kestrova::test::TempHome home;           // with no session bus: the key goes to the scratch home's file
  home.setVariable("KESTROVA_PORT", "0");  // the program binds a free port and says which
  home.setVariable("KESTROVA_MIDI", "none");
  home.setVariable("KESTROVA_RELAY", std::nullopt);
  home.setVariable("DISPLAY", std::nullopt);
  home.setVariable("WAYLAND_DISPLAY", std::nullopt);

  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[0]);
    execl(KESTROVA_BINARY, KESTROVA_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);

  // Coming up is not timed behaviour under test: wait, bounded, for the start-up line.
  std::string printed;
  const std::regex listening("watch server on \\S*:([0-9]+)");
  std::smatch found;
  readUntil(output[0], printed, Clock::now() + std::chrono::seconds(20),
            [&] { return std::regex_search(printed, found, listening); });
  std::optional<std::uint16_t> port;
  if (std::regex_search(printed, found, listening)) port = static_cast<std::uint16_t>(std::stoi(found[1]));
  EXPECT_TRUE(port) << printed;

  if (port) {
    const std::string reply = get(*port, "/state");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"online\":false"), std::string::npos) << reply;

    // Without a display the desktop libraries stay unloaded: they would only cost memory.
    std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("libstdc++"), std::string::npos) << "the maps were not read";
    EXPECT_EQ(mapped.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(mapped.find("kestrova-desktop"), std::string::npos);
  }

  // The key is made off the loop, soon after the start: it lives in the scratch home.
  const std::string keyFile = home.dataFolder() + "/key";
  for (int i = 0; i < 1000 && !std::filesystem::exists(keyFile); ++i) ::poll(nullptr, 0, 10);
  EXPECT_TRUE(std::filesystem::exists(keyFile));

  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  readUntil(output[0], printed, Clock::now() + std::chrono::seconds(5), [] { return false; });
  close(output[0]);
  EXPECT_NE(printed.find("MIDI is off"), std::string::npos) << printed;
}
