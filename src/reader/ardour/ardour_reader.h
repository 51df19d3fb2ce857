#pragma once
// The Ardour reader: finds the running Ardour and the session it has open, reads the saved session file (again
// whenever Ardour saves), keeps a live OSC link for what changes between saves (track names, order, kinds, mute,
// solo, record, selection), and hands the combined project to the controller.

#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_work.h"
#include "platform/main_loop.h"
#include "reader/ardour/osc_link.h"
#include "reader/ardour/session_file.h"
#include "reader/project_source.h"

namespace kestrova::ardour {

class ArdourReader final : public ProjectSource {
 public:
  // `procRoot` is where processes are looked up ("/proc"; tests lay out their own).
  ArdourReader(MainLoop& loop, BackgroundWork& work, std::string procRoot = "/proc");
  ~ArdourReader() override;

  std::string_view dawValue() const override { return "ardour"; }
  void follow(bool on) override;
  void refresh() override;

  // Whether the program uses this reader: on unless KESTROVA_ARDOUR_READER is "0".
  static bool enabledByEnvironment();

  // What it found, for diagnosis.
  const std::optional<std::string>& sessionFile() const { return file_; }
  std::optional<long> pid() const { return pid_; }
  const OscLink& osc() const { return osc_; }

  // Ardour processes to follow, the first preferred (the program sets it to the one on its MIDI ports first);
  // without it, every Ardour process found in /proc, lowest number first.
  std::function<std::vector<long>()> candidates;

  // The project the file and the live link make together; nothing when neither has said anything.
  static std::optional<Project> combine(const std::optional<Session>& file, const OscState& live);

 private:
  struct Stamp {
    long long mtime = 0, mtimeNs = 0, size = -1;
    bool operator==(const Stamp&) const = default;
  };

  void tick();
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
  std::optional<std::string> file_;
  std::optional<std::string> fileFor_;  // the snapshot name file_ was found with
  Stamp stamp_;
  std::optional<Session> session_;
  std::string refused_;  // the last reason given for a file whose times could not be read
  bool reading_ = false;
  bool readAgain_ = false;
  int ticks_ = 0;
  OscLink osc_;
  std::optional<Project> delivered_;
  std::vector<Marker> deliveredMarkers_;
  Lifetime lifetime_;
};

}  // namespace kestrova::ardour
