#pragma once
// Which DAW runs, on Linux: the program connected to our MIDI endpoints names it exactly (JACK tells us at once;
// the ALSA sequencer is asked each second), and a look at this user's processes once a second finds a known DAW
// that runs but has not connected yet. Only processes that appeared since the last look are read, so a look costs
// one directory listing of /proc (and a few small reads for each process that appeared); with background work it
// runs off the loop. A JACK peer's process is found by its notification socket, once per client.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_work.h"
#include "platform/linux/midi_backend.h"
#include "platform/linux/midi_peers.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"

namespace kestrova {

class LinuxWorkspace final : public Workspace {
 public:
  // `api` is the MIDI system our endpoints live on (none: only the process look). `procRoot` is where processes
  // are listed. Nothing is watched before start().
  // `work`, when given, takes the process looks off the loop.
  LinuxWorkspace(MainLoop& loop, MidiApi api, std::string procRoot = "/proc", BackgroundWork* work = nullptr);
  ~LinuxWorkspace() override;
  LinuxWorkspace(const LinuxWorkspace&) = delete;
  LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

  std::vector<App> runningApplications() const override { return apps_; }
  Token observe(Observer observer) override { return observers_.add(std::move(observer)); }
  std::optional<std::string> urlForBundleID(std::string_view) const override { return std::nullopt; }
  void openInBackground(const std::string&) override {}
  void activate(long) override {}
  bool seesApplications() const override { return false; }

  // Starts watching: the MIDI peers, and a look each second.
  void start();
  // Looks again now (the timer and the JACK callbacks call it).
  void refresh();

 private:
  struct Process {
    std::optional<App> daw;  // the DAW it is, if it is one
    bool foreign = false;    // another user's: never a DAW of ours
    int looks = 0;           // a new process may not have exec'd its program yet: it is read on its first looks
  };
  using Processes = std::map<long, Process>;
  // The processes now, reading only those not yet read enough; the JACK clients' processes among the DAWs.
  static Processes scan(const std::string& procRoot, Processes known);
  static std::map<std::string, long> clientProcesses(const std::string& procRoot, const Processes& processes,
                                                     const std::vector<std::string>& clients);
  void look();
  void update();

  MainLoop& loop_;
  MidiApi api_;
  std::string procRoot_;
  std::unique_ptr<MidiPeers> peers_;
  BackgroundWork* work_;
  bool looking_ = false;
  Processes processes_;                     // every process seen
  std::map<std::string, long> clientPids_;  // JACK client name -> process (0: none found)
  std::vector<App> apps_;
  WorkspaceObservers observers_;
  Repeating timer_;
  Lifetime lifetime_;
};

}  // namespace kestrova
