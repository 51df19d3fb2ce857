/*
 * Runs a headless Ardour as a child process and talks to it over two pipes and the JACK server.
 * madeSession() has Ardour make a session once per distinct settings and caches its folder;
 * start() copies that folder, spawns Ardour on the copy and waits for its ready line. After that
 * ask() writes a question and readLine() picks the answer out of Ardour's mixed output, while
 * surfacePorts() and join() find and connect the MIDI ports. The destructor asks Ardour to quit,
 * reaps it and then removes the scratch folder.
 */
#include "support/ardour_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <thread>

#include "platform/linux/midi_backend.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrova::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/usr/bin/ardour7-lua";

// mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards. Empty
// when the folder could not be made.
std::string scratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "kestrova-ardour-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// The environment of this process with a scratch home and the session's settings.
std::vector<std::string> environmentFor(const std::string& root, const std::string& session,
                                        const ArdourHost::Settings& settings, bool makeOnly) {
  // A map, so the settings below replace inherited variables of the same name instead of adding a
  // second entry.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = root + "/home";
  vars["XDG_CONFIG_HOME"] = root + "/home/.config";
  vars["XDG_DATA_HOME"] = root + "/home/.local/share";
  vars["XDG_CACHE_HOME"] = root + "/home/.cache";
  vars["KESTROVA_ARDOUR_DIR"] = session;
  vars["KESTROVA_ARDOUR_NAME"] = settings.session;
  vars["KESTROVA_ARDOUR_TRACKS"] = std::to_string(settings.tracks);
  // Joined with bars: {"Kick", "Snare"} becomes "Kick|Snare".
  std::string names;
  for (const auto& n : settings.names) names += (names.empty() ? "" : "|") + n;
  vars["KESTROVA_ARDOUR_TRACK_NAMES"] = names;
  if (makeOnly) vars["KESTROVA_ARDOUR_MAKE_ONLY"] = "1";
  if (!settings.osc) vars["KESTROVA_ARDOUR_NO_OSC"] = "1";
  // Our JACK library ahead of the real one: Ardour's threads call the server one at a time.
  const auto path = vars.find("LD_LIBRARY_PATH");
  // The colon is added only before a non-empty old path: the loader reads an empty entry as the
  // current directory.
  vars["LD_LIBRARY_PATH"] =
      std::string(KESTROVA_JACK_SERIAL_DIR) + (path == vars.end() || path->second.empty() ? "" : ":" + path->second);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// A negative descriptor means /dev/null for that stream. Returns 0 when the spawn failed, which
// callers test for.
pid_t spawnArdour(const std::vector<std::string>& env, const std::string& logFile, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    // The pipe ends are close-on-exec, but the duplicate made here is not, so the child keeps just
    // its standard streams.
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // These pointers borrow from `env`, which has to outlive the posix_spawn call; the list ends
  // with a null.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string script = KESTROVA_ARDOUR_SCRIPT;
  char* argv[] = {const_cast<char*>(kProgram), script.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, kProgram, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

// Whether the process has this library file mapped.
bool loaded(pid_t pid, const std::string& library) {
  // Each line of maps ends with the mapped file's path. The space put before `library` makes the
  // whole path match, not just its tail. An unreadable file counts as not loaded.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(" " + library)) return true;
  return false;
}

// Waits for a child, killing it when it takes longer than `seconds`.
int reap(pid_t pid, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // waitpid failed, so this is no child left to wait for and no signal is sent to its number.
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // A killed child gives -1, not the status that the last waitpid stored.
  return -1;
}

// The session with these settings, made once per test program; its folder, or empty with `problem` said.
std::string madeSession(const ArdourHost::Settings& settings, std::string& problem) {
  // Made sessions, removed with their scratch folders when the test program ends.
  struct Made : std::map<std::string, std::string> {
    // The map holds session folders, which lie one level inside their scratch folder, so the
    // parent is what gets removed.
    ~Made() {
      std::error_code ignored;
      for (const auto& entry : *this) fs::remove_all(fs::path(entry.second).parent_path(), ignored);
    }
  };
  static Made made;
  // The key holds what shapes the made session: the defaults give "kestrova|12|osc", and one name
  // "Kick" adds "|Kick". `recent` stays out because start() writes it for each host separately.
  std::string key = settings.session + "|" + std::to_string(settings.tracks) + (settings.osc ? "|osc" : "");
  for (const auto& n : settings.names) key += "|" + n;
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string root = scratchFolder();
  // The folder is named after the session, as Ardour names it: without OSC the session is known by that name.
  const std::string session = root + "/" + settings.session;
  fs::create_directories(root + "/home");
  const std::string log = root + "/make.log";
  const pid_t pid = spawnArdour(environmentFor(root, session, settings, true), log, -1, -1);
  if (pid == 0) {
    problem = "could not start " + std::string(kProgram);
    return {};
  }
  // The exit status is not used: whether the session file exists decides below.
  reap(pid, 240);
  if (!fs::exists(session + "/" + settings.session + ".ardour")) {
    std::ifstream in(log);
    // The log has to be read before the folder that holds it is removed.
    problem = "Ardour made no session: " + std::string(std::istreambuf_iterator<char>(in), {});
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return {};
  }
  // Only a success is remembered, so a later call with the same settings tries again after a
  // failure.
  made[key] = session;
  return session;
}

}  // namespace

// Shares its cache with start(): a host with the same settings later copies this very folder.
std::string ArdourHost::prepare(const Settings& settings, std::string& problem) {
  return madeSession(settings, problem);
}

bool ArdourHost::installed() { return ::access(kProgram, X_OK) == 0; }

bool ArdourHost::available() {
  // Being set is enough, whatever the value. It turns a missing Ardour or JACK server from a plain
  // false into a test failure.
  const bool required = std::getenv("KESTROVA_REQUIRE_ARDOUR") != nullptr;
  if (!installed()) {
    if (required) ADD_FAILURE() << "KESTROVA_REQUIRE_ARDOUR is set but " << kProgram << " is not installed";
    return false;
  }
  if (!jackServerRunning()) {
    if (required || std::getenv("KESTROVA_REQUIRE_JACK"))
      ADD_FAILURE() << "Ardour needs a JACK server and none runs (JACK_DEFAULT_SERVER names the one to use)";
    return false;
  }
  return true;
}

ArdourHost::ArdourHost() : ArdourHost(Settings{}) {}

// Nothing is spawned or written until start().
ArdourHost::ArdourHost(Settings settings) : settings_(std::move(settings)) {}

// Ardour must be gone before its folder is removed, since it may still be writing there. It gets
// 20 seconds after "quit" before reap() kills it. Each step checks its own member, so a host that
// never started, or stopped halfway through start(), is handled too.
ArdourHost::~ArdourHost() {
  if (jack_) jack_client_close(jack_);
  if (pid_ > 0) {
    if (toArdour_ >= 0) {
      const std::string quit = "quit\n";
      [[maybe_unused]] auto written = ::write(toArdour_, quit.data(), quit.size());
    }
    reap(pid_, 20);
  }
  if (toArdour_ >= 0) ::close(toArdour_);
  if (fromArdour_ >= 0) ::close(fromArdour_);
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::string ArdourHost::start() {
  std::string problem;
  const std::string made = madeSession(settings_, problem);
  if (made.empty()) return problem;
  root_ = scratchFolder();
  session_ = root_ + "/" + settings_.session;
  fs::create_directories(root_ + "/home");
  // Ardour works on a copy, so what one test changes does not reach the cached session or other
  // hosts.
  fs::copy(made, session_, fs::copy_options::recursive);
  if (!settings_.recent.empty()) {
    // Ardour's list: a session's name and its folder on two lines, newest first.
    fs::create_directories(root_ + "/home/.config/ardour7");
    std::ofstream list(root_ + "/home/.config/ardour7/recent");
    for (const auto& [name, folder] : settings_.recent) list << name << '\n' << folder << '\n';
    list << settings_.session << '\n' << session_ << '\n';
  }

  // `in` carries questions to Ardour and `out` its answers. The child's ends are closed here after
  // the spawn; otherwise our own copy of out[1] would keep readLine() from seeing the end of the
  // output when Ardour dies.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipes";
  pid_ = spawnArdour(environmentFor(root_, session_, settings_, false), root_ + "/ardour.log", in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  toArdour_ = in[1];
  fromArdour_ = out[0];
  if (pid_ == 0) return "could not start " + std::string(kProgram);
  const std::string ready = readLine(180);
  // Only the start of the line is compared. A timeout or a dead Ardour gives an empty line, which
  // fails here as well.
  if (ready.rfind("ready", 0) != 0) return "Ardour did not open its session: " + log();
  // Asked once Ardour is ready, when its libraries are mapped. Without this check a test could run
  // on the unserialised library unnoticed.
  if (!loaded(pid_, std::string(KESTROVA_JACK_SERIAL_DIR) + "/libjack.so.0"))
    return "Ardour runs without the JACK library that takes its requests one at a time";
  return {};
}

std::string ArdourHost::readLine(double seconds) {
  // Ardour writes its own messages on the same output: answers are the lines that start with "@@ ".
  static constexpr std::string_view kMark = "@@ ";
  // One deadline for the whole call, however many other lines arrive in between.
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // Lines already read are used up before waiting, as one read can bring several. With
    // "hello\n@@ yes\n@@ no" pending, "hello" goes to said_, "yes" is returned, and "@@ no" stays
    // until its newline arrives.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.rfind(kMark, 0) == 0) return line.substr(kMark.size());
      said_ += line + "\n";
      if (said_.size() > 8000) said_.erase(0, said_.size() - 8000);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fromArdour_ < 0) return {};
    pollfd waiting{fromArdour_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fromArdour_, buffer, sizeof buffer);
    // Zero is the end of the output: Ardour closed its side, so waiting longer is pointless.
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ArdourHost::ask(const std::string& question, double seconds) {
  const std::string line = question + "\n";
  // A question that was not written whole counts as unanswered.
  if (toArdour_ < 0 || ::write(toArdour_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  return readLine(seconds);
}

std::string ArdourHost::log() const {
  std::ifstream in(root_ + "/ardour.log");
  // Ardour's other standard output comes first, then its error output. The cut keeps the end, so a
  // long error log pushes the former out.
  std::string text = said_ + std::string(std::istreambuf_iterator<char>(in), {});
  if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
  return text;
}

std::optional<std::pair<std::string, std::string>> ArdourHost::surfacePorts(double seconds) {
  // Opened on first use and kept, because join() makes its connections through this client.
  if (!jack_) jack_ = jack_client_open("kestrova-test-patch", JackNoStartServer, nullptr);
  if (!jack_) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    // Fresh in each round, so both names come from the same listing.
    std::optional<std::string> in, out;
    if (const char** ports = jack_get_ports(jack_, "mackie control (in|out)$", JACK_DEFAULT_MIDI_TYPE, 0)) {
      for (const char** p = ports; *p; ++p) {
        // Headless Ardour's client has no name: its ports start with the colon.
        const std::string name(*p);
        if (name.front() != ':') continue;
        (name.ends_with(" in") ? in : out) = name;
      }
      // The array belongs to JACK and is freed with its own call; the names were copied out
      // before.
      jack_free(ports);
    }
    if (in && out) return std::make_pair(*in, *out);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> ArdourHost::kestrovaPorts() {
  std::vector<std::string> names;
  jack_client_t* client = jack_client_open("kestrova-test-list", JackNoStartServer, nullptr);
  if (!client) return names;
  // The client's name may carry a suffix, the port's may not: "Kestrova-01:Kestrova" matches.
  if (const char** ports = jack_get_ports(client, "^Kestrova[^:]*:Kestrova$", JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** p = ports; *p; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

// `before` is a kestrovaPorts() list taken before the program starts; a port already in it is
// skipped below.
std::optional<std::pair<std::string, std::string>> ArdourHost::newKestrovaPorts(const std::vector<std::string>& before,
                                                                                double seconds) {
  jack_client_t* client = jack_client_open("kestrova-test-list", JackNoStartServer, nullptr);
  if (!client) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!found && Clock::now() < deadline) {
    std::optional<std::string> in, out;
    if (const char** ports = jack_get_ports(client, "^Kestrova[^:]*:Kestrova$", JACK_DEFAULT_MIDI_TYPE, 0)) {
      for (const char** p = ports; *p; ++p) {
        if (std::find(before.begin(), before.end(), *p) != before.end()) continue;
        // The flag is seen from the port's owner: an input port receives, so it goes first in the
        // pair.
        const int flags = jack_port_flags(jack_port_by_name(client, *p));
        ((flags & JackPortIsInput) ? in : out) = *p;
      }
      jack_free(ports);
    }
    if (in && out) {
      found = std::make_pair(*in, *out);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  jack_client_close(client);
  return found;
}

bool ArdourHost::join(const std::pair<std::string, std::string>& ours) {
  // Has to come first: it also opens jack_, which both connections need.
  const auto ports = surfacePorts();
  if (!ports) return false;
  // Crosswise: our output feeds Ardour's input, and below Ardour's output feeds our input. The
  // second is tried even if the first failed.
  const int a = jack_connect(jack_, ours.second.c_str(), ports->first.c_str());
  const int b = jack_connect(jack_, ports->second.c_str(), ours.first.c_str());
  // EEXIST means the ports were already connected, which is just as good, so joining twice still
  // gives true.
  return (a == 0 || a == EEXIST) && (b == 0 || b == EEXIST);
}

}  // namespace kestrova::test
