#pragma once
// The built-in DAW stand-in that `kestrova-link --demo` runs against: a small song in a DAW that plays at its
// tempo, records takes into new regions, keeps markers, a cycle, an undo history and the state of every
// track, and shows all of it the two ways a real DAW does: on the Mackie Control surface (through SimDAW, on
// the far side of the in-memory MIDI port) and in its window (`window()`, the description the simulated
// accessibility tree and window capture are built from). It also stands in for the desktop around the DAW:
// the workspace it runs in, the accessibility permission and the menu bar.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/main_loop.h"
#include "sim/sim_ax_tree.h"
#include "sim/sim_daw.h"
#include "sim/sim_desktop.h"
#include "sim/sim_window_capture.h"

namespace kestrova {

class DemoDAW {
 public:
  static constexpr const char* bundleID = "com.apple.logic10";

  struct Track {
    int n = 0;
    std::string name;
    std::string kind;   // "audio", "midi", "drummer", "pattern"; empty for a folder
    std::string color;  // "RRGGBB"
    bool folder = false;
    bool mute = false, solo = false, rec = false, input = false, selected = false;
  };
  struct Region {
    int track = 0;
    double start = 1, end = 1;  // bar positions
    std::string name;
    std::string kind;
    bool muted = false;
    std::string color;
  };
  struct Song {
    std::string name;
    std::vector<Track> tracks;
    std::vector<Region> regions;
    std::vector<SimDAW::Marker> markers;
    double cycleStart = 1, cycleEnd = 1, end = 129;
    double tempo = 120;
    int sigTop = 4, sigBottom = 4;
    std::string key;
  };

  explicit DemoDAW(MainLoop& loop);
  ~DemoDAW();
  DemoDAW(const DemoDAW&) = delete;
  DemoDAW& operator=(const DemoDAW&) = delete;

  // Installs the DAW in the workspace and starts it; the surface finds it on the in-memory port.
  void launch();

  MidiPort& port() { return daw_.port(); }
  SimDAW& surface() { return daw_; }
  const Song& song() const { return song_; }

  // The DAW's window as the accessibility layer sees it (menus included) and as a screen capture shows it,
  // both kept in step with the song.
  SimAXTree& accessibility() { return *tree_; }
  SimWindowCapture& capture() { return capture_; }
  // The window's element tree as a fixture, for a fresh SimAXTree.
  boost::json::value fixture() const;

  // Edits a person would make in the DAW's own window (the demo's watch cannot reach these otherwise).
  void setTempo(double bpm);
  void selectTrack(int n);
  // Renames track n in the window and on the surface (whose faders go back to where the song opened); nothing when
  // there is no such track. Meant for before launch().
  void renameTrack(int n, std::string name);
  // Makes the song `tracks` tracks long (see repeatedSong). Meant for before launch().
  void useTracks(int tracks);

  SimWorkspace workspace;
  SimAccessibilityTrust trust;

 private:
  void changed();
  void redraw();
  void readBackWindow();
  void tick();
  void meters();
  void tookTake(double fromBars, double toBars);
  bool button(std::uint8_t note);
  void menuPressed(const std::string& title);
  std::vector<std::pair<std::string, bool>> editItems() const;
  void remember(std::string what);
  void restore(Song before);
  void undo();
  void redo();
  void askToSave();
  void answerAlert(bool yes);
  void setUpMixer();
  void syncSurface();
  void followMixer();
  double playheadBars() const;

  MainLoop& loop_;
  SimDAW daw_;
  Song song_;
  struct Step {
    std::string what;
    Song before;
  };
  std::vector<Step> undo_, redo_;
  bool saved_ = false;
  bool asking_ = false;
  bool wasRecording_ = false;
  double recordFrom_ = 1;
  int takes_ = 0;
  unsigned noise_ = 12345;
  std::unique_ptr<SimAXTree> tree_;
  SimWindowCapture capture_;
  double shownTempo_ = 0;
  int ticks_ = 0;
  Repeating ticker_;
  Lifetime lifetime_;
};

// The song the demo opens with: 24 tracks in three folders, regions of every kind, five markers, a cycle.
DemoDAW::Song demoSong();
// `song` with its tracks, folders and regions repeated (or cut) to `tracks` tracks, for big projects in tests and
// benchmarks. Repeats are named "Kick 2", "Kick 3"...; only the first copy keeps the record arm and the selection.
DemoDAW::Song repeatedSong(const DemoDAW::Song& song, int tracks);

}  // namespace kestrova
