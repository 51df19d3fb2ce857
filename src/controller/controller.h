#pragma once
// The hub: everything known about the DAW and its project, the transport history derived from the surface,
// the commands the watch sends, and the documents it reads. One instance, touched on the loop thread only.
// Its methods live in several files grouped by topic (core, commands, jog, markers, positions, documents,
// strips).

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "controller/positions.h"
#include "controller/strip_link.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"
#include "reader/logic_ax.h"
#include "reader/project.h"
#include "reader/project_source.h"
#include "strips/strips.h"

namespace kestrova {

class MCU;
class AccessibilityTrust;
class DisplaySleep;
class ScreenLock;
class LogicMenu;

class Controller {
 public:
  // Timestamps are MainLoop::now() seconds; "never" sorts before every real time.
  static constexpr double never = -std::numeric_limits<double>::infinity();

  // Logic Pro and Ableton Live first, then the DAWs of Linux that host a Mackie Control surface; `mackie` is any
  // other program connected to our endpoints, known only by its client name.
  enum class DAW { logic, live, ardour, reaper, bitwig, qtractor, waveform, mackie };
  // In detection order: Logic Pro wins when both run; an unnamed Mackie host only when nothing else is known.
  static constexpr DAW allDAWs[] = {DAW::logic,  DAW::live,     DAW::ardour,   DAW::reaper,
                                    DAW::bitwig, DAW::qtractor, DAW::waveform, DAW::mackie};
  // The identifiers a workspace reports for the DAW (none for `mackie`, which is found by its MIDI link).
  static const std::vector<std::string>& bundleIDs(DAW daw);
  static std::string_view dawValue(DAW daw);  // "logic", "live", "ardour", ... "mackie"
  static std::string_view dawName(DAW daw);   // "Logic Pro", "Ableton Live", "Ardour", ... "Mackie Control host"
  // The found DAW's name as a person reads it: for `mackie`, its MIDI client's name when it has one.
  std::string dawTitle() const;

  struct Marker {
    Marker(std::string name = {}, double bar = 1, std::optional<double> end = std::nullopt)
        : name(std::move(name)), bar(bar), end(end) {}
    std::string name;
    double bar = 1;
    std::optional<double> end;  // a range's end (a DAW's reader knows it); a plain marker has none
    bool operator==(const Marker&) const = default;
  };

  // ---- Positions, fitting, values, documents, activity log ----
  using Pos = SongPos;

  // Positions (the time display read as bars and beats), in the signature of the bar shown.
  double beatsPerBar() const;
  // Tempo and signature where the time display stands (the project's own where it does not read).
  double tempoHere() const;
  const std::string& sigHere() const;
  // The displayed position in bars, or nothing when the time display does not read as a position.
  std::optional<double> posBars() const;
  // Parked defaults to "Play is not lit".
  LineBar lineBar(const Pos& pos, std::optional<bool> parked = std::nullopt) const;

  // Fitting tracks to strips.
  static bool abbreviates(std::string_view shortName, std::string_view longName);
  // The eight strip names on the LCD's upper line.
  std::array<std::string, 8> stripNames() const;
  // Index of the first lit Select light.
  std::optional<int> selectedStrip() const;
  // The project's tracks in the order the surface shows them.
  std::vector<Project::Track> stripTracks() const;
  // Index in the strip track list of the track on the first strip; updates lastOffset and stripFill.
  std::optional<int> strictOffset();
  // strictOffset, else the last one that fitted.
  std::optional<int> stripOffset();
  // Index of track n in the strip track list (a far-away sentinel when the map has no strip for it).
  long long pos(int n);

  // Mixer values.
  static std::string dB(int raw);
  static int unity();
  std::string automationMode() const;
  // The pan value an LCD cell shows, or nothing.
  static std::optional<int> pan(std::string_view text);

  // Appends a time-stamped line to the activity log (last 60 kept).
  void note(std::string_view text);

  // Documents for the watch, built on demand from the current state.
  boost::json::object snapshot(long long version);
  std::optional<boost::json::object> channel();
  std::optional<boost::json::object> meters();
  boost::json::object projectSnapshot();
  std::vector<Project::Track> liveTracks();
  boost::json::object debug();
  boost::json::object debugSurface();
  // Changes exactly when a field the watch must be told about changes.
  std::string signature();

  // Installed by the watch server: the address it found for this machine and the user agent
  // of the latest request from another machine.
  std::function<std::string()> localIP;
  std::function<std::string()> lastAgent;

  struct Stop {
    Pos pos;
    double at = 0;
  };
  struct BarBeat {
    int bar = 0;
    int beat = 0;
    bool operator==(const BarBeat&) const = default;
  };

  // The services the controller works through. All references must outlive the controller.
  struct Services {
    MainLoop& loop;
    MCU& mcu;
    LogicAX& ax;
    Workspace& workspace;
    AccessibilityTrust& trust;
    DisplaySleep& displaySleep;
    ScreenLock& screenLock;
    LogicMenu& menu;
  };

  explicit Controller(const Services& services);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The program's instance; defined by the shell, which owns the services.
  static Controller& shared();

  // ---- Core ----
  void start();
  void findDAW();
  void openDAW();
  void readProject(bool force);
  void readSoon();
  void setProject(Project newProject);
  void keepAwake();
  bool screenLocked() const;
  void surfaceChanged();
  // Runs `action` once on the loop `seconds` from now (dropped if the controller is gone by then).
  void after(double seconds, std::function<void()> action);
  // Whether this program may read and press the DAW's user interface.
  bool accessTrusted() const;

  // ---- Tracks from the surface, for a DAW no reader serves ----
  // Whether the project's tracks come from the surface: a DAW other than Logic Pro, with no reader serving it.
  bool surfaceProject() const;
  // A strip walk passed these channels: they become the project's tracks.
  void surfaceWalked(const std::vector<std::string>& names);
  // Starts the first walk once the DAW shows names; keeps the tracks' states from the strip lights.
  void followSurface(std::optional<int> offsetNow);

  // ---- Transport and edit commands ----
  void run(std::string_view name);
  void jog(long long bars);
  void locate(long long bar);
  void go(long long bar, std::function<void()> then = {});
  void retake();
  std::optional<std::string> alert() const;
  void waitUntil(std::function<bool()> check, double timeout, std::function<void()> then);
  void whenLCDSettles(std::function<void()> action);
  void inFront(std::function<void()> action);

  // ---- Markers ----
  void setMarkers(std::vector<Marker> list);
  void learn(double bar, std::optional<std::string> name = std::nullopt);
  void jumpMarker(bool forward, std::function<void(bool moved)> then = {});
  void jumpMarkerQuietly(bool forward, std::function<void(bool moved)> action);
  void addMarker();
  void deleteMarker();
  void scanMarkers();

  // ---- Strip map, strip jobs, track and mixer commands, viewing window (carried out by `strips`) ----
  void mapStrips();
  void checkMap();
  void withStrip(int n, bool background, std::optional<std::string> key, std::function<void(int)> f);
  void track(int n, std::string_view word, std::optional<bool> on);
  void view(long long first, long long last);
  void faderBy(double fraction);
  void faderToUnity();
  void panBy(long long detents);
  void panToCentre();
  void automation(std::string_view word);
  void tempoBy(long long steps);

  // ---- Fields, in the order of the controller's table ----
  MainLoop& loop;
  MCU& mcu;
  LogicAX& ax;
  Workspace& workspace;
  AccessibilityTrust& trust;
  DisplaySleep& displaySleep;
  ScreenLock& screenLock;
  LogicMenu& menu;

  std::optional<DAW> daw;
  std::string dawClient;  // the MIDI client's name of a `mackie` host (empty otherwise, or when it has none)
  Project project;
  long long projectVersion = 1;
  std::vector<Marker> markers;
  std::optional<Pos> takeStart;
  int takes = 0;
  std::optional<std::string> busy;
  std::vector<Stop> stops;
  std::optional<Pos> pendingTakeStart;
  bool wasRecording = false;
  bool wasPlaying = false;
  double lastBeatsSwitch = never;
  std::optional<Repeating> reader;
  std::function<bool()> watchActive = [] { return false; };
  // Set by a reader of the running DAW (other than Logic Pro's): true while it fills the project itself.
  std::function<bool()> readerServes;
  std::function<void()> onChange;
  std::function<void()> onProjectChange;
  std::uint32_t awake = 0;
  double lastRead = never;
  int emptyReads = 0;
  bool markerMode = false;
  std::optional<long long> jogTarget;
  std::vector<std::function<void()>> jogArrived;
  int jogTicks = 0;
  int jogSettled = 0;
  std::optional<BarBeat> jogWaitFor;
  double jogWaitSince = 0;  // set to the creation time by the constructor
  std::map<int, int> panOf;
  std::map<int, bool> stripMute;
  std::vector<std::uint8_t> lastStripLights;

  // The channel strips' state and machinery, and the view of this controller they work through.
  ControllerStripHost stripHost{*this};
  Strips strips{stripHost};

  // Colour hooks, wired by the colour sampler when it exists: `applyColors` paints known colours onto a read,
  // `lookColors` samples afresh and calls back (on the loop) when it learned something.
  std::function<Project(Project)> applyColors;
  std::function<void(const LogicAX::Layout&, std::function<void()>)> lookColors;

  // A reader that follows a DAW by itself (Ardour's), used in place of window reads while that DAW is the one
  // found. Not owned; set before start(), or left empty.
  ProjectSource* source = nullptr;
  // A project from `source`, taken under the same rules as a read of the window.
  void projectFromSource(Project p, std::vector<ProjectSource::Marker> list);

 private:
  void readCompleted(std::optional<Project> p);
  bool believe(const Project& p);
  void followSource();
  void acceptRead(Project p);
  void waitStep(std::function<bool()> check, double deadline, std::function<void()> then);
  void settleStep(std::array<std::uint8_t, 112> seen, double deadline, std::function<void()> action);
  void jogTick();
  void jogFinished();
  void startJog(long long target);
  void undoAction();
  void redoAction();
  void menuOrButton(std::string_view prefix, std::vector<std::string> skipping, std::uint8_t note,
                    std::vector<std::uint8_t> holding);
  void pressAndRead(std::uint8_t note, std::vector<std::uint8_t> holding);
  void scanNext(std::shared_ptr<std::vector<double>> found, long long startBar);
  void scanFinish(std::shared_ptr<std::vector<double>> found, long long startBar);
  void changed();
  void projectChanged();
  bool lit(std::uint8_t note) const;
  bool playing() const;
  bool recording() const;
  std::optional<Pos> displayPos() const;

  bool followingSource_ = false;
  bool sourceServed_ = false;  // the source filled the project at the last look
  std::optional<std::pair<Project, std::vector<ProjectSource::Marker>>> pendingSource_;  // held over a strip walk
  Workspace::Token workspaceToken_;
  bool fromSurface_ = false;  // the track list being set came from a strip walk: no walk to follow it
  Lifetime lifetime_;         // last: guarded callbacks stop when the controller goes
};

}  // namespace kestrova
