// Finding the DAW on Linux: names of programs and MIDI clients, a real process found by the look at /proc, and
// real clients connected to our endpoints on a JACK server.

#include "platform/linux/linux_workspace.h"
#include "platform/linux/daw_programs.h"
#include "platform/linux/jack_client_process.h"
#include "platform/linux/midi_backend.h"
#include "platform/linux/rtmidi_port.h"
#include "sim/sim_loop.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

extern char** environ;

namespace kestrova {
namespace {

TEST(DawPrograms, NamesOfProcessesAndClients) {
  struct Case {
    const char* comm;
    const char* argv0;
    std::optional<std::string> want;
  };
  const Case processes[] = {
      {"ardour-7.3.0~ds0", "/usr/lib/ardour7/ardour-7.3.0~ds0", "org.ardour.Ardour"},
      // Headless Ardour runs a program with a generic name from Ardour's own folder.
      {"luasession", "/usr/lib/ardour7/luasession", "org.ardour.Ardour"},
      {"luasession", "/opt/other/luasession", std::nullopt},
      // A folder further up named so is not Ardour's folder (a developer's checkout, say).
      {"test_platform", "/work/ardour-reader/build/tests/test_platform", std::nullopt},
      {"Mixbus9", "/opt/Mixbus9/bin/Mixbus9", "org.ardour.Ardour"},
      {"reaper", "/opt/REAPER/reaper", "fm.reaper.Reaper"},
      {"BitwigStudio", "/opt/bitwig-studio/BitwigStudio", "com.bitwig.BitwigStudio"},
      {"qtractor", "qtractor", "org.rncbc.qtractor"},
      {"Waveform13", "/usr/bin/Waveform13", "com.tracktion.Waveform"},
      {"bash", "/bin/bash", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : processes) EXPECT_EQ(dawOfProcess(c.comm, c.argv0), c.want) << c.comm << " " << c.argv0;

  EXPECT_EQ(dawOfMidiClient("REAPER", {"MIDI Output 1"}), "fm.reaper.Reaper");
  EXPECT_EQ(dawOfMidiClient("Bitwig Studio", {}), "com.bitwig.BitwigStudio");
  EXPECT_EQ(dawOfMidiClient("", {"mackie control in"}), "org.ardour.Ardour") << "headless Ardour: a nameless client";
  EXPECT_EQ(dawOfMidiClient("Zrythm", {"out"}), std::nullopt);
}

// A child process running `sleep` under another name; killed and reaped when the test ends.
class NamedProcess {
 public:
  NamedProcess(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-proc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    const std::string program = folder_ + "/" + name;
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string seconds = "60";
    char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~NamedProcess() {
    stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  long pid() const { return pid_; }
  // Waits (bounded) until the child runs its own program rather than a copy of ours.
  bool running(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::string folder_;
  pid_t pid_ = 0;
};

std::optional<Workspace::App> appWithPid(const std::vector<Workspace::App>& apps, long pid) {
  for (const auto& app : apps)
    if (app.pid == pid) return app;
  return std::nullopt;
}

TEST(LinuxWorkspace, ALookAtTheProcessesFindsADAWThatStartsAndQuits) {
  SimLoop loop;
  LinuxWorkspace workspace(loop, MidiApi::none);
  std::vector<std::pair<Workspace::Event, std::string>> heard;
  auto token = workspace.observe([&](Workspace::Event e, const std::string& id) { heard.emplace_back(e, id); });
  workspace.start();

  NamedProcess qtractor("qtractor");
  ASSERT_GT(qtractor.pid(), 0);
  ASSERT_TRUE(qtractor.running("qtractor"));
  loop.advance(1.0);  // the next look
  const auto app = appWithPid(workspace.runningApplications(), qtractor.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleID, "org.rncbc.qtractor");
  EXPECT_FALSE(app->midiPeer);
  EXPECT_TRUE(std::count(heard.begin(), heard.end(),
                         std::make_pair(Workspace::Event::launched, std::string("org.rncbc.qtractor"))));

  const long pid = qtractor.pid();
  qtractor.stop();
  heard.clear();
  loop.advance(1.0);
  EXPECT_FALSE(appWithPid(workspace.runningApplications(), pid));
  EXPECT_TRUE(std::count(heard.begin(), heard.end(),
                         std::make_pair(Workspace::Event::terminated, std::string("org.rncbc.qtractor"))));
}

// JACK does not say which process a client is: the one holding the client's listening notification socket is.
TEST(JackClientProcess, TheProcessHoldingTheClientsNotificationSocket) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kestrova-unix-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path root = pattern;
  fs::create_directories(root / "net");
  std::ofstream(root / "net/unix") << "Num       RefCount Protocol Flags    Type St Inode Path\n"
                                      "0000: 00000002 00000000 00010000 0001 01 501 /dev/shm/jack_REAPER_1000_0\n"
                                      "0000: 00000003 00000000 00000000 0001 03 502\n"
                                      "0000: 00000002 00000000 00010000 0001 01 503 /dev/shm/jack__1000_0\n"
                                      "0000: 00000002 00000000 00010000 0001 01 504 /dev/shm/jack_My Synth_1000_0\n"
                                      "0000: 00000002 00000000 00010000 0001 01 505 /dev/shm/jack_w34_1000_0\n"
                                      "garbage\n";
  auto holds = [&](long pid, const char* inode) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    fs::create_symlink(std::string("socket:[") + inode + "]", root / std::to_string(pid) / "fd" / inode);
  };
  holds(10, "502");  // the server's end of the connection: no name
  holds(11, "501");
  holds(12, "503");
  holds(13, "504");
  const std::vector<long> all{10, 11, 12, 13};
  struct Case {
    const char* client;
    std::vector<long> among;
    std::optional<long> want;
  };
  const Case cases[] = {
      {"REAPER", all, 11},           {"", all, 12},                       // headless Ardour's nameless client
      {"My Synth", all, 13},         {"REAPER", {10, 12}, std::nullopt},  // not among those asked about
      {"Bitwig", all, std::nullopt}, {"w", all, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jackClientProcess(c.client, c.among, root.string()), c.want) << c.client;
  // A second nameless client of another server: its socket has the same name, so neither process is certain.
  std::ofstream(root / "net/unix", std::ios::app)
      << "0000: 00000002 00000000 00010000 0001 01 506 /dev/shm/jack__1000_0\n";
  holds(14, "506");
  EXPECT_EQ(jackClientProcess("", {12, 14}, root.string()), std::nullopt);
  // Unless one of them is on our server: it maps that server's semaphores.
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  std::ofstream(root / "14/maps") << "7f00-7f01 rw-s 0 00:1a 9 /dev/shm/jack_sem." << ::getuid() << "_"
                                  << (server && *server ? server : "default") << "_system\n";
  std::ofstream(root / "12/maps") << "7f00-7f01 rw-s 0 00:1a 9 /dev/shm/jack_sem." << ::getuid() << "_elsewhere_\n";
  EXPECT_EQ(jackClientProcess("", {12, 14}, root.string()), 14);
  fs::remove_all(root);
}

bool jackOrSkip() {
  if (jackServerRunning()) return true;
  if (std::getenv("KESTROVA_REQUIRE_JACK")) ADD_FAILURE() << "KESTROVA_REQUIRE_JACK is set but no JACK server runs";
  return false;
}

// A client on the JACK graph with one MIDI port each way.
struct JackClient {
  explicit JackClient(const char* name) {
    client = jack_client_open(name, JackNoStartServer, nullptr);
    if (!client) return;
    in = jack_port_register(client, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out = jack_port_register(client, "midi out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_activate(client);
  }
  ~JackClient() {
    if (client) jack_client_close(client);
  }
  std::string name() const { return jack_get_client_name(client); }
  // Joins both ports to these "Kestrova" endpoints.
  void join(const std::vector<std::string>& ours) {
    for (const auto& port : ours) {
      jack_port_t* handle = jack_port_by_name(client, port.c_str());
      if (!handle) continue;
      if (jack_port_flags(handle) & JackPortIsInput) {
        jack_connect(client, jack_port_name(out), port.c_str());
      } else {
        jack_connect(client, port.c_str(), jack_port_name(in));
      }
    }
  }
  jack_client_t* client = nullptr;
  jack_port_t* in = nullptr;
  jack_port_t* out = nullptr;
};

// Runs the loop until the check holds; the JACK server's callbacks arrive on its own thread. Bounded.
template <class Check>
bool eventually(SimLoop& loop, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    loop.runReady();
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(LinuxWorkspace, TheClientConnectedToOurEndpointsNamesTheDAWAtOnce) {
  if (!jackOrSkip()) GTEST_SKIP() << "no JACK server running";
  SimLoop loop;
  // Ours are the endpoints that appear when the port opens (JACK does not say which process owns a port).
  auto kestrova = [] {
    std::vector<std::string> names;
    JackClient lister("kestrova-lister");
    if (const char** ports = jack_get_ports(lister.client, "^Kestrova[^:]*:Kestrova$", JACK_DEFAULT_MIDI_TYPE, 0)) {
      for (const char** p = ports; *p; ++p) names.emplace_back(*p);
      jack_free(ports);
    }
    return names;
  };
  const auto before = kestrova();
  RtMidiPort port(RtMidiPort::System::jack);
  ASSERT_TRUE(port.open("Kestrova", [](MidiPort::Bytes) {}));
  std::vector<std::string> ours;
  for (const auto& name : kestrova())
    if (std::find(before.begin(), before.end(), name) == before.end()) ours.push_back(name);
  ASSERT_EQ(ours.size(), 2u);
  LinuxWorkspace workspace(loop, MidiApi::jack, "/nonexistent");
  workspace.start();
  int events = 0;
  auto token = workspace.observe([&](Workspace::Event, const std::string&) { ++events; });

  auto peerNamed = [&](const std::string& name) -> std::optional<Workspace::App> {
    for (const auto& app : workspace.runningApplications())
      if (app.midiPeer && app.name == name) return app;
    return std::nullopt;
  };

  JackClient reaper("REAPER");
  ASSERT_NE(reaper.client, nullptr);
  EXPECT_FALSE(peerNamed(reaper.name())) << "running, but not connected to us";
  reaper.join(ours);
  // No look of the timer is needed: the connection itself is reported (the clock never moves here).
  ASSERT_TRUE(eventually(loop, [&] { return peerNamed(reaper.name()).has_value(); }));
  EXPECT_EQ(peerNamed(reaper.name())->bundleID, "fm.reaper.Reaper");
  EXPECT_GT(events, 0);

  jack_client_close(reaper.client);
  reaper.client = nullptr;
  EXPECT_TRUE(eventually(loop, [&] { return !peerNamed("REAPER").has_value(); })) << "gone when it quits";
}

}  // namespace
}  // namespace kestrova
