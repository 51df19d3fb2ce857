// The program on the local network: it announces its watch service and the browser page through a private
// avahi-daemon, takes the next name when its own is taken, withdraws both when it ends, and without a daemon says so
// in one line and keeps running.

#include "shell/local_announcement.h"
#include "support/private_avahi.h"
#include "support/real_program.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <optional>
#include <regex>
#include <string>

using kestrova::test::BrowsedService;
using kestrova::test::PrivateAvahi;

namespace {

using Clock = std::chrono::steady_clock;

// Only the variable's presence counts, so even an empty value turns the skips below into failures.
bool avahiRequired() { return std::getenv("KESTROVA_REQUIRE_AVAHI") != nullptr; }

// The real program in a scratch home, on a free port, reaching the system bus at `bus`; its output in one pipe.
class RunningProgram {
 public:
  // Returns once the listening line has been printed or 20 s have passed. execl hands on the
  // parent's environment, so the variables have to be in place before the fork.
  explicit RunningProgram(const std::string& bus) {
    home_.setVariable("KESTROVA_PORT", "0");
    home_.setVariable("KESTROVA_MIDI", "none");
    home_.setVariable("KESTROVA_RELAY", std::nullopt);
    home_.setVariable("DISPLAY", std::nullopt);
    home_.setVariable("WAYLAND_DISPLAY", std::nullopt);
    home_.setVariable("DBUS_SYSTEM_BUS_ADDRESS", bus);
    // If no pipe can be made, `pid_` and `out_` stay -1 and `port` stays 0: stop() then returns -1
    // and the destructor closes nothing.
    int output[2];
    if (::pipe(output) != 0) return;
    pid_ = ::fork();
    // The child leaves by _exit if exec fails, so it never runs the exit handlers or flushes the
    // buffered output it inherited from the test process.
    if (pid_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      ::close(output[0]);
      ::execl(KESTROVA_BINARY, KESTROVA_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    // The parent's own write end had to be closed above, or the pipe could never reach end of file
    // while this object reads it.
    out_ = output[0];
    const std::regex listening("watch server on \\S*:([0-9]+)");
    std::smatch found;
    readUntil(Clock::now() + std::chrono::seconds(20), [&] { return std::regex_search(printed_, found, listening); });
    // Matched anew on the final text, because `found` holds iterators into `printed_` that a later
    // append may invalidate. A line ending in ":41234" gives port 41234; with no match `port`
    // keeps its 0.
    if (std::regex_search(printed_, found, listening)) port = std::stoi(found[1]);
  }
  // Stops before closing, since stop() still reads the last output from the pipe.
  ~RunningProgram() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  // Ends it as systemd or Ctrl-C would; its exit status.
  int stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop(). It also
    // keeps kill from getting -1, which would signal every process this user may signal.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal counts as -1, so a test expecting 0 requires the program to catch SIGTERM
    // and exit by itself.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Collects what was printed while ending; the condition is never met, so it cannot cut the
    // reading short.
    readUntil(Clock::now() + std::chrono::seconds(5), [] { return false; });
    return status_;
  }

  // What it printed so far, other than the start-up lines.
  std::vector<std::string> notices() {
    // The deadline is the present moment, so a polling loop can call this again and again, each
    // time seeing the whole output so far.
    readUntil(Clock::now(), [] { return false; });
    std::vector<std::string> lines;
    std::istringstream in(printed_);
    for (std::string line; std::getline(in, line);) {
      const bool startUp = line.find("watch server on") != std::string::npos ||
                           line.find("MIDI is off") != std::string::npos ||
                           line.rfind("The remote in a browser: ", 0) == 0;
      if (!startUp) lines.push_back(line);
    }
    return lines;
  }
  const std::string& printed() const { return printed_; }

  int port = 0;

 private:
  template <class Done>
  void readUntil(Clock::time_point deadline, Done done) {
    kestrova::test::readUntil(out_, printed_, deadline, done);
  }

  // Members are destroyed after the destructor's body, so the scratch home outlives the program
  // running in it.
  kestrova::test::TempHome home_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string printed_;
};

std::string hostName() {
  // Zero-filled and one byte longer than gethostname is told, so the name is terminated even when
  // it is cut.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The service called `name` among those of `type`, once the daemon has it.
std::optional<BrowsedService> findService(const PrivateAvahi& avahi, const std::string& type, const std::string& name) {
  std::optional<BrowsedService> seen;
  PrivateAvahi::waitFor([&] {
    for (const BrowsedService& s : avahi.browse(type)) {
      if (s.name == name) seen = s;
    }
    return seen.has_value();
  });
  return seen;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Skips where this machine cannot run a private daemon (fails instead in CI).
#define START_PRIVATE_AVAHI(avahi)                                                                   \
  PrivateAvahi avahi;                                                                                \
  if (!avahi.busRunning() || !avahi.startDaemon()) {                                                 \
    if (avahiRequired()) FAIL() << "no private avahi-daemon could run here:\n" << avahi.daemonLog(); \
    GTEST_SKIP() << "no private avahi-daemon could run here (dbus-daemon, avahi-daemon, unshare)";   \
  }

}  // namespace

TEST(Announce, BothServicesUnderTheComputersNameAndWithdrawnOnQuit) {
  START_PRIVATE_AVAHI(avahi);
  RunningProgram program(avahi.busAddress());
  ASSERT_GT(program.port, 0) << program.printed();
  const std::string name = kestrova::announcedName(hostName());

  const auto watch = findService(avahi, "_kestrova._tcp", name);
  ASSERT_TRUE(watch) << program.printed() << avahi.daemonLog();
  EXPECT_EQ(watch->port, program.port);
  EXPECT_TRUE(has(watch->txt, "proto=1")) << ::testing::PrintToString(watch->txt);
  // The TXT record carries the host name uncut, whereas the service name has gone through
  // announcedName.
  EXPECT_TRUE(has(watch->txt, "name=" + hostName())) << ::testing::PrintToString(watch->txt);

  const auto page = findService(avahi, "_http._tcp", name);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->port, program.port);
  EXPECT_TRUE(has(page->txt, "path=/app/")) << ::testing::PrintToString(page->txt);
  // Nothing to say when all is well.
  EXPECT_EQ(program.notices(), std::vector<std::string>{}) << program.printed();

  EXPECT_EQ(program.stop(), 0);
  EXPECT_TRUE(PrivateAvahi::waitFor([&] { return avahi.browse("_kestrova._tcp").empty(); }))
      << "still announced after the program ended";
  // Checked once without waiting: the page must be gone by the time the watch service is.
  EXPECT_TRUE(avahi.browse("_http._tcp").empty());
}

TEST(Announce, ATakenNameGivesTheNextOne) {
  START_PRIVATE_AVAHI(avahi);
  const std::string name = kestrova::announcedName(hostName());
  // Another program holds the computer's name for the watch service.
  const pid_t other = ::fork();
  if (other == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", avahi.busAddress().c_str(), 1);
    ::execlp("avahi-publish", "avahi-publish", "-s", name.c_str(), "_kestrova._tcp", "9", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The rival must be visible before the program starts, or the program could get the name first.
  ASSERT_TRUE(findService(avahi, "_kestrova._tcp", name));

  {
    // The inner scope ends the program before the rival is killed, so the name stays taken for the
    // program's whole life.
    RunningProgram program(avahi.busAddress());
    ASSERT_GT(program.port, 0) << program.printed();
    const auto watch = findService(avahi, "_kestrova._tcp", name + " #2");
    ASSERT_TRUE(watch) << program.printed();
    EXPECT_EQ(watch->port, program.port);
    EXPECT_TRUE(findService(avahi, "_http._tcp", name + " #2")) << "both services move to the new name";
    // The result is ignored because the comparison below reports a missing notice anyway.
    PrivateAvahi::waitFor([&] { return !program.notices().empty(); }, std::chrono::seconds(5));
    EXPECT_EQ(program.notices(),
              std::vector<std::string>{"On the local network as \"" + name + " #2\": \"" + name + "\" is taken."});
  }
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

TEST(Announce, WithoutADaemonOneLineThenTheServicesOnceOneStarts) {
  PrivateAvahi avahi;
  if (!avahi.busRunning()) {
    if (avahiRequired()) FAIL() << "no private dbus-daemon could run here";
    GTEST_SKIP() << "no private dbus-daemon could run here";
  }
  // Started while only the bus runs, so the daemon's later arrival is what the program has to
  // react to.
  RunningProgram program(avahi.busAddress());
  ASSERT_GT(program.port, 0) << program.printed();
  PrivateAvahi::waitFor([&] { return !program.notices().empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(program.notices(),
            std::vector<std::string>{"No avahi-daemon runs: not announced on the local network until one starts."});

  // The program was told by the bus, not by asking again.
  if (!avahi.startDaemon()) {
    if (avahiRequired()) FAIL() << avahi.daemonLog();
    GTEST_SKIP() << "no private avahi-daemon could run here";
  }
  EXPECT_TRUE(findService(avahi, "_kestrova._tcp", kestrova::announcedName(hostName())));
  // notices() returns everything since the start, so a count of one shows that the daemon's
  // arrival added no line.
  EXPECT_EQ(program.notices().size(), 1u) << program.printed();
  EXPECT_EQ(program.stop(), 0);
}

TEST(Announce, WithoutASystemBusOneLineAndTheServerStillRuns) {
  kestrova::test::TempHome scratch;
  RunningProgram program("unix:path=" + scratch.root() + "/no-system-bus");
  ASSERT_GT(program.port, 0) << program.printed();
  PrivateAvahi::waitFor([&] { return !program.notices().empty(); }, std::chrono::seconds(5));
  const auto notices = program.notices();
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(notices.size(), 1u) << program.printed();
  EXPECT_EQ(notices[0].rfind("Not announced on the local network: ", 0), 0u) << notices[0];
  EXPECT_EQ(program.stop(), 0);
}

TEST(Announce, NamesFitOneLabel) {
  struct Case {
    std::string computer;
    std::string announced;
  };
  const std::string long64(64, 'a');
  // "é" is two bytes: at byte 63 it would be cut in half, so it goes whole.
  const std::string accented = std::string(62, 'b') + "\xC3\xA9";
  // A DNS label holds at most 63 bytes: 64 letters are cut to 63, and 62 letters plus the two-byte
  // character, 64 bytes in all, fall back to 62. An empty host name gets the fixed fallback.
  for (const Case& c : {Case{"studio", "studio"}, Case{long64, std::string(63, 'a')},
                        Case{accented, std::string(62, 'b')}, Case{"", "Kestrova Link"}}) {
    EXPECT_EQ(kestrova::announcedName(c.computer), c.announced) << c.computer;
  }
}
