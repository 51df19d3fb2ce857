#pragma once
// Which DAW runs, on Linux: the program connected to our MIDI endpoints names it exactly (JACK tells us at once;
// the ALSA sequencer is asked each second), and a look at the processes once a second finds a known DAW that runs
// but has not connected yet. Only processes that appeared since the last look are read, so a look costs one
// directory listing of /proc (and two small reads for each process that appeared).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/midi_backend.h"
#include "platform/linux/midi_peers.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"

namespace kestrova {

class LinuxWorkspace final : public Workspace {
 public:
  // `api` is the MIDI system our endpoints live on (none: only the process look). `procRoot` is where processes
  // are listed. Nothing is watched before start().
  LinuxWorkspace(MainLoop& loop, MidiApi api, std::string procRoot = "/proc");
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
  void scanProcesses();

  MainLoop& loop_;
  MidiApi api_;
  std::string procRoot_;
  std::unique_ptr<MidiPeers> peers_;
  struct Process {
    std::optional<App> daw;  // the DAW it is, if it is one
    int looks = 0;           // a new process may not have exec'd its program yet: it is read on its first looks
  };
  std::map<long, Process> processes_;  // every process seen
  std::vector<App> apps_;
  WorkspaceObservers observers_;
  Repeating timer_;
  Lifetime lifetime_;
};

}  // namespace kestrova
