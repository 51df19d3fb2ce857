// The DAW on our MIDI ports is the DAW, whatever else runs: a JACK client named "REAPER" joined to the real
// program's ports while an idle Ardour (a process by Ardour's program name, connected to nothing) runs beside it.

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/midi_backend.h"
#include "support/ardour_host.h"
#include "support/real_program.h"

// POSIX leaves the declaration of environ to the program; the spawn below hands it on as the
// child's environment.
extern char** environ;

namespace kestrova::test {
namespace {

// `sleep` run under Ardour's program name from a scratch folder; killed when the test ends.
class IdleArdour {
 public:
  IdleArdour() {
    // mkdtemp writes the final name over the six X characters, so it needs a buffer it may change.
    // If it fails, folder_ stays empty and pid_ stays 0, which leaves the destructor nothing to
    // undo.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-idle-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    // On Linux a process takes its name from the file it was started from, so the copy's file name
    // is what makes it pass for Ardour.
    const std::string program = folder_ + "/ardour-7.3.0";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string seconds = "120";
    char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
    // A failed posix_spawn may leave pid_ unspecified, so 0 is put back to mean that no child
    // runs.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~IdleArdour() {
    // kill with a pid of 0 would signal this process's whole group, hence the guard. The wait
    // reaps the child before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string folder_;
  pid_t pid_ = 0;
};

TEST(RightDAW, TheProgramOnOurPortsWinsOverAnIdleArdour) {
  if (!jackServerRunning()) {
    if (std::getenv("KESTROVA_REQUIRE_JACK") || std::getenv("KESTROVA_REQUIRE_ARDOUR"))
      ADD_FAILURE() << "no JACK server runs (JACK_DEFAULT_SERVER names the one to use)";
    GTEST_SKIP() << "no JACK server";
  }
  IdleArdour idle;
  ASSERT_GT(idle.pid(), 0);
  // Taken before the program starts, so that the ports added since then are the program's own.
  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();
  json::value state;
  ASSERT_TRUE(within(10,
                     [&] {
                       state = program.get("/state");
                       return text(state, "daw") == "ardour";
                     }))
      << "the idle Ardour is found while nothing is on our ports: " << json::serialize(state);

  jack_client_t* reaper = jack_client_open("REAPER", JackNoStartServer, nullptr);
  ASSERT_NE(reaper, nullptr);
  jack_port_t* in = jack_port_register(reaper, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_port_t* out = jack_port_register(reaper, "midi out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  ASSERT_EQ(jack_activate(reaper), 0);
  // jack_connect takes the source first: our first port receives from the client and our second
  // sends to it. The client has to be active before its ports can be connected.
  EXPECT_EQ(jack_connect(reaper, jack_port_name(out), ours->first.c_str()), 0);
  EXPECT_EQ(jack_connect(reaper, ours->second.c_str(), jack_port_name(in)), 0);
  EXPECT_TRUE(within(10, [&] {
    state = program.get("/state");
    return text(state, "daw") == "reaper";
  })) << json::serialize(state);
  EXPECT_EQ(text(state, "dawName"), "REAPER");
  jack_client_close(reaper);
}

}  // namespace
}  // namespace kestrova::test
