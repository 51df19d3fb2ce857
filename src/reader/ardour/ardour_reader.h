#pragma once
// The Ardour reader: finds the running Ardour and the session it has open, reads the saved session file (again
// whenever Ardour saves), keeps a live OSC link for what changes between saves (track names, order, kinds, mute,
// solo, record, selection), and hands the combined project to the controller.
//
// Looking at processes and their open files runs off the loop thread. A session Ardour closes or replaces drops
// what was known of it (the file, the live strips) and the session is looked for again. When no session can be
// known for sure for a few seconds (OSC off and no file of one held open), the reader says it does not serve, and
// the controller takes the tracks from the surface.

#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_work.h"
#include "platform/main_loop.h"
#include "reader/ardour/locate.h"
#include "reader/ardour/osc_link.h"
#include "reader/ardour/session_file.h"
#include "reader/project_source.h"

namespace kestrova::ardour {

class ArdourReader final : public ProjectSource {
 public:
  // How long after following starts, or after a session change, the reader may know nothing and still serve.
  static constexpr double kSettle = 10.0;  // a large session takes Ardour seconds to load
  // While OSC is not live, how often the process's open files and sockets are looked at again (a session may have
  // changed, and its OSC server come back).
  static constexpr double kLookAgain = 1.0;

  // `procRoot` is where processes are looked up ("/proc"; tests lay out their own).
  ArdourReader(MainLoop& loop, BackgroundWork& work, std::string procRoot = "/proc");
  ~ArdourReader() override;

  std::string_view dawValue() const override { return "ardour"; }
  void follow(bool on) override;
  void refresh() override;
  bool serving() const override;
  std::string status() const override;

  // Whether the program uses this reader: on unless KESTROVA_ARDOUR_READER is "0".
  static bool enabledByEnvironment();

  // What it found, for diagnosis.
  const std::optional<std::string>& sessionFile() const { return file_; }
  std::optional<long> pid() const { return pid_; }
  const OscLink& osc() const { return osc_; }

  // Ardour processes to follow, the first preferred (the program sets it to those on its MIDI ports); when it
  // gives none, the one followed while it lives, else this user's first Ardour process.
  std::function<std::vector<long>()> candidates;

  // The project the file and the live link make together; nothing when neither has said anything.
  static std::optional<Project> combine(const std::optional<Session>& file, const OscState& live);

 private:
  struct Stamp {
    long long mtime = 0, mtimeNs = 0, size = -1;
    bool operator==(const Stamp&) const = default;
  };
  // What a look at the processes found.
  struct Look {
    std::optional<long> pid;
    bool portLooked = false;  // for a new process, or while OSC is not live
    std::optional<int> port;  // the OSC port the process holds, if any
    bool sessionLooked = false;
    std::optional<FoundSession> session;
    int generation = 0;
  };

  void tick();
  void look();
  void looked(Look found);
  void sessionNamed();
  void setFound(std::optional<FoundSession> found);
  void forget();
  void checkFile();
  void read(const std::string& path);
  void publish();

  MainLoop& loop_;
  BackgroundWork& work_;
  std::string procRoot_;
  bool following_ = false;
  Repeating timer_;
  std::optional<long> pid_;
  std::optional<FoundSession> found_;
  std::optional<std::string> file_;
  Stamp stamp_;
  std::optional<Session> session_;
  std::string refused_;  // the last reason given for a file whose times could not be read
  bool reading_ = false;
  bool readAgain_ = false;
  bool looking_ = false;
  bool lookSession_ = true;  // the session must be looked for again
  int generation_ = 0;       // raised when the process or the session changes: a look started before is stale
  double lookedAt_ = -1e300;
  double changedAt_ = 0;  // when following began or the session last changed
  OscLink osc_;
  std::optional<Project> delivered_;
  std::vector<Marker> deliveredMarkers_;
  Lifetime lifetime_;
};

}  // namespace kestrova::ardour
