#pragma once
// A real Ardour for tests: apt's headless `ardour7-lua` runs tests/data/ardour/session.lua, which makes a session
// (named, coloured tracks, two markers, a loop range, the Mackie Control surface on), opens it and answers
// questions about Ardour's own state. It runs on the JACK server the tests use (JACK_DEFAULT_SERVER), with a
// scratch HOME, so no user configuration is read or written. The session is made once per test program and
// copied for each host.

#include <jack/jack.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test {

class ArdourHost {
 public:
  struct Settings {
    int tracks = 12;
    std::vector<std::string> names;    // the first tracks' names; the rest are "Track NN"
    std::string session = "kestrova";  // the session's (and its snapshot's) name
    bool osc = true;                   // Ardour's OSC server on (the reader's live link)
    // Sessions at the top of Ardour's recent list when it starts, newest first, as {name, folder}; the host's own
    // session comes after them.
    std::vector<std::pair<std::string, std::string>> recent = {};
  };

  // A session with these settings, made once per test program (before any Ardour of the test starts: making it
  // runs an Ardour of its own); its folder, or empty with `problem` said. For a running host to load.
  static std::string prepare(const Settings& settings, std::string& problem);

  // Whether apt's headless Ardour is installed.
  static bool installed();
  // For a test's start: false (after a skip or, with KESTROVA_REQUIRE_ARDOUR set, a failure) when Ardour or a
  // JACK server is missing. Use as: if (!ArdourHost::available()) GTEST_SKIP();
  static bool available();

  ArdourHost();
  explicit ArdourHost(Settings settings);
  ~ArdourHost();
  ArdourHost(const ArdourHost&) = delete;
  ArdourHost& operator=(const ArdourHost&) = delete;

  // Starts Ardour and waits (bounded) until its session is open. Empty on success, else what went wrong.
  std::string start();
  // Waits (bounded) for Ardour's surface ports: {its input, its output}, as JACK names them.
  std::optional<std::pair<std::string, std::string>> surfacePorts(double seconds = 30);
  // The "Kestrova" endpoints on the JACK server now (JACK does not tell which process owns a port, so a test
  // tells its program's endpoints by the ones that appear after it starts).
  static std::vector<std::string> kestrovaPorts();
  // Waits (bounded) for two endpoints not in `before`: {our input, our output}.
  static std::optional<std::pair<std::string, std::string>> newKestrovaPorts(const std::vector<std::string>& before,
                                                                             double seconds = 30);
  // Joins Ardour's surface both ways to these endpoints ({our input, our output}). True when both joined.
  bool join(const std::pair<std::string, std::string>& ours);
  // One question to the script ("muted 10"); the answer's line, or empty after `seconds`.
  std::string ask(const std::string& question, double seconds = 30);
  // What Ardour printed on its error output, for a failing test's message.
  std::string log() const;

  pid_t pid() const { return pid_; }
  const std::string& sessionFolder() const { return session_; }

 private:
  std::string readLine(double seconds);

  Settings settings_;
  std::string root_;     // scratch folder: home, config, the session
  std::string session_;  // the session's folder
  pid_t pid_ = 0;
  int toArdour_ = -1;
  int fromArdour_ = -1;
  std::string pending_;  // read but not yet taken
  std::string said_;     // the last of what Ardour wrote that was not an answer
  jack_client_t* jack_ = nullptr;
};

}  // namespace kestrova::test
