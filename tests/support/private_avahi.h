#pragma once
// A system bus and an avahi-daemon of a test's own. The daemon serves only the loopback interface, under a host name
// of its own, and runs (as root) in a mount namespace with a fresh /run, so it neither meets the machine's daemon
// (whose pid file and socket live there) nor sends anything onto the network. `browse` asks it with avahi-browse.
//
// Programs reach them through DBUS_SYSTEM_BUS_ADDRESS, which the test sets to busAddress().

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {

// One resolved service as avahi-browse -p prints it.
struct BrowsedService {
  std::string name;  // unescaped
  std::string type;
  int port = 0;
  std::vector<std::string> txt;
};

class PrivateAvahi {
 public:
  PrivateAvahi() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-avahi-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    // Any client may own and call anything on this bus.
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << folder_
        << "/bus</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_ + "/avahi.conf") << "[server]\nhost-name=kestrova-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                              "allow-interfaces=lo\nenable-dbus=yes\n"
                                              "[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"}, folder_ + "/bus.log");
    waitFor([&] { return std::filesystem::exists(folder_ + "/bus"); });
  }
  ~PrivateAvahi() {
    stopDaemon();
    stop(bus_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  bool busRunning() const { return bus_ > 0 && std::filesystem::exists(folder_ + "/bus"); }
  std::string busAddress() const { return "unix:path=" + folder_ + "/bus"; }

  // Starts the daemon and waits until it has taken its host name. False when it cannot run here.
  bool startDaemon() {
    if (daemon_ > 0) return true;
    const std::string log = folder_ + "/avahi.log";
    std::filesystem::remove(log);
    // The daemon gives its runtime folder to the avahi user, which only root may do (a user namespace maps no such
    // user), and mounting a private /run takes root too.
    if (::geteuid() != 0) {
      std::ofstream(log) << "a private avahi-daemon needs root\n";
      return false;
    }
    const std::vector<std::string> command{"unshare",
                                           "--mount",
                                           "--propagation",
                                           "private",
                                           "sh",
                                           "-c",
                                           "mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot "
                                           "--no-proc-title --no-rlimits -f \"$0\"",
                                           folder_ + "/avahi.conf"};
    daemon_ = spawn(command, log, {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress()});
    bool exited = false;
    const bool up = waitFor([&] {
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) return exited = true;
      return read(log).find("Server startup complete") != std::string::npos;
    });
    if (exited) daemon_ = -1;
    if (!up || exited) {
      stopDaemon();
      return false;
    }
    return true;
  }
  void stopDaemon() { stop(daemon_); }
  std::string daemonLog() const { return read(folder_ + "/avahi.log"); }

  // The services of `type` that the daemon knows now, resolved.
  std::vector<BrowsedService> browse(const std::string& type) const {
    std::vector<BrowsedService> found;
    const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + busAddress() + "' avahi-browse -rtpk " + type + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return found;
    std::string out;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // =;interface;protocol;name;type;domain;host;address;port;txt
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 9; ++i) {
        const std::size_t end = line.find(';', start);
        if (end == std::string::npos) break;
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
      }
      if (fields.size() != 9 || fields[0] != "=") continue;
      BrowsedService service{unescape(fields[3]), fields[4], std::atoi(fields[8].c_str()), {}};
      const std::string txt = line.substr(start);
      for (std::size_t at = txt.find('"'); at != std::string::npos; at = txt.find('"', at)) {
        const std::size_t end = txt.find('"', at + 1);
        if (end == std::string::npos) break;
        service.txt.push_back(txt.substr(at + 1, end - at - 1));
        at = end + 1;
      }
      found.push_back(std::move(service));
    }
    return found;
  }

  // Bounded wait for something another process does; polled, since nothing here can be told.
  template <class Done>
  static bool waitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // avahi-browse escapes a label's dots, backslashes and unprintable bytes (\032 for a space).
  static std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
      } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
        i += 3;
      } else {
        out += text[++i];
      }
    }
    return out;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& command, const std::string& log,
                     const std::vector<std::string>& environment = {}) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      ::dup2(::fileno(out), STDOUT_FILENO);
      ::dup2(::fileno(out), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string folder_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
};

}  // namespace kestrova::test
