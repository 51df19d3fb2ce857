/*
 * Forks a dbus-daemon on a socket in a fresh temporary folder, learns its address through a pipe
 * and opens client connections to it; destruction ends the daemon before deleting the folder.
 */
#pragma once
// A session bus of our own with nothing on it, for as long as the object lives.

#include <gio/gio.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

struct PrivateBus {
  pid_t pid = -1;
  std::string address;
  std::string folder;

  PrivateBus() {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/kestrova-bus-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    // With unix:dir the daemon picks the socket's name itself, so the address must be read back
    // from it.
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
    // Blocks until the daemon prints its address line; if exec fails, the pipe closes and the
    // address stays empty.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    // kill with -1 would signal every process we may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  // Each call opens a separate connection that the caller must unref; null on failure, with the
  // error dropped.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
};

}  // namespace kestrova::test
