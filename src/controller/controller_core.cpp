// The controller's life cycle: finding the DAW, when to read its window and whether to believe the read,
// the transport history derived from the surface, and keeping the display awake.

#include <algorithm>

#include "common/text.h"
#include "controller/controller.h"
#include "platform/accessibility_trust.h"
#include "platform/display_sleep.h"
#include "platform/screen_lock.h"
#include "strips/fit.h"
#include "strips/values.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr std::size_t kMaxStops = 8;

// A repeating timer may fire a hair early on a real clock; a read due in 1 s must not slip to 2 s for it.
constexpr double kTimerSlack = 0.001;

std::string cell(const MCU::Surface& surface, int first) {
  const auto* bytes = reinterpret_cast<const char*>(surface.lcd.data()) + first;
  return trimSpace(std::string_view(bytes, 7));
}

}  // namespace

const std::vector<std::string>& Controller::bundleIDs(DAW daw) {
  // Linux programs carry no bundle identifier: the Linux workspace reports these, the DAWs' own application IDs.
  static const std::vector<std::vector<std::string>> ids{
      {"com.apple.logic10"},       {"com.ableton.live"},   {"org.ardour.Ardour"},      {"fm.reaper.Reaper"},
      {"com.bitwig.BitwigStudio"}, {"org.rncbc.qtractor"}, {"com.tracktion.Waveform"}, {}};
  return ids[static_cast<std::size_t>(daw)];
}

std::string_view Controller::dawValue(DAW daw) {
  static constexpr std::string_view values[] = {"logic",  "live",     "ardour",   "reaper",
                                                "bitwig", "qtractor", "waveform", "mackie"};
  return values[static_cast<std::size_t>(daw)];
}

std::string_view Controller::dawName(DAW daw) {
  static constexpr std::string_view names[] = {
      "Logic Pro",          "Ableton Live",       "Ardour", "REAPER", "Bitwig Studio", "Qtractor",
      "Tracktion Waveform", "Mackie Control host"};
  return names[static_cast<std::size_t>(daw)];
}

std::string Controller::dawTitle() const {
  if (!daw) return {};
  if (*daw == DAW::mackie && !dawClient.empty()) return dawClient;
  return std::string(dawName(*daw));
}

Controller::Controller(const Services& services)
    : loop(services.loop),
      mcu(services.mcu),
      ax(services.ax),
      workspace(services.workspace),
      trust(services.trust),
      displaySleep(services.displaySleep),
      screenLock(services.screenLock),
      menu(services.menu),
      jogWaitSince(services.loop.now()) {}

Controller::~Controller() {
  if (reader) reader->cancel();
  if (awake != 0) displaySleep.release(awake);
}

void Controller::start() {
  if (reader) return;  // started already
  mcu.onChange = lifetime_.guard([this] { surfaceChanged(); });
  mcu.start();
  workspaceToken_ = workspace.observe(lifetime_.guard([this](Workspace::Event, const std::string&) { findDAW(); }));
  findDAW();
  if (source) {
    source->onProject = lifetime_.guard([this](Project p, std::vector<ProjectSource::Marker> list) {
      projectFromSource(std::move(p), std::move(list));
    });
    // While the source serves the found DAW, the project is its, not the surface's.
    readerServes = [this] { return daw && dawValue(*daw) == source->dawValue() && source->serving(); };
  }
  reader = loop.every(1.0, lifetime_.guard([this] {
    followSource();
    readProject(false);
    keepAwake();
    checkMap();
    if (surfaceProject()) followSurface(strictOffset());
  }));
}

void Controller::findDAW() {
  const auto apps = workspace.runningApplications();
  std::optional<DAW> found;
  std::string client;
  // The program on our MIDI ports hosts the surface, whatever else runs: known DAWs among those first (in table
  // order), then any other host by the name it gave. A DAW that only runs comes after them.
  auto known = [&](bool peersOnly) -> std::optional<DAW> {
    for (DAW candidate : allDAWs) {
      const auto& ids = bundleIDs(candidate);
      if (std::any_of(apps.begin(), apps.end(), [&](const Workspace::App& app) {
            return (!peersOnly || app.midiPeer) && !app.bundleID.empty() &&
                   std::find(ids.begin(), ids.end(), app.bundleID) != ids.end();
          }))
        return candidate;
    }
    return std::nullopt;
  };
  found = known(true);
  if (!found) {
    for (const auto& app : apps) {
      if (!app.midiPeer) continue;
      found = DAW::mackie;
      client = app.name;
      break;
    }
  }
  if (!found) found = known(false);

  if (found == daw && client == dawClient) return;
  if (!daw) {
    daw = found;
    dawClient = std::move(client);
    changed();
    return;
  }
  // The DAW went away or another took its place: nothing we knew about the old one holds.
  mcu.reset();
  takeStart.reset();
  takes = 0;
  setProject(Project{});
  daw = found;
  dawClient = std::move(client);
  changed();
}

void Controller::openDAW() {
  if (daw) return;
  auto url = workspace.urlForBundleID(bundleIDs(DAW::logic).front());
  if (!url) return;
  workspace.openInBackground(*url);
}

void Controller::readProject(bool force) {
  if (followingSource_) {
    if (force) source->refresh();
    return;
  }
  if (daw != DAW::logic) return;
  if (strips.mapper.mapping) return;
  if (!force) {
    if (!watchActive || !watchActive()) return;
    const double interval = std::max(1.0, 4 * ax.lastDuration());
    if (loop.now() - lastRead + kTimerSlack < interval) return;
  }
  lastRead = loop.now();
  ax.read(lifetime_.guard([this](std::optional<Project> p) { readCompleted(std::move(p)); }));
}

void Controller::readCompleted(std::optional<Project> p) {
  if (!p) return;
  // Logic quit while the read was under way: its project must not come back after the reset.
  if (daw != DAW::logic) return;
  if (believe(*p)) acceptRead(std::move(*p));
}

bool Controller::believe(const Project& p) {
  if (!p.tracks.empty()) {
    emptyReads = 0;
    return true;
  }

  // An empty read: the window may just be half drawn, so a project that had tracks is not emptied lightly.
  bool accept = false;
  if (project.tracks.empty() || (!p.name.empty() && p.name != project.name)) {
    emptyReads = 0;
    accept = true;
  } else if (playing()) {
    ++emptyReads;  // a playing project is never emptied
  } else if (emptyReads > 2) {
    emptyReads = 0;
    accept = true;
  } else {
    ++emptyReads;
  }
  if (!accept) return false;
  return !screenLocked();  // a locked screen hides the window
}

void Controller::acceptRead(Project p) {
  // The sampler looks first: it forgets the colours of the project before when this read is of another one, and
  // they must not be painted onto it.
  if (lookColors) {
    lookColors(ax.layout(), lifetime_.guard([this] { setProject(applyColors ? applyColors(project) : project); }));
  }
  setProject(applyColors ? applyColors(std::move(p)) : std::move(p));
}

void Controller::readSoon() {
  after(0.3, [this] { readProject(true); });
}

void Controller::setProject(Project newProject) {
  if (newProject == project) return;

  const bool renamed = newProject.name != project.name;
  const bool trackListChanged = renamed || newProject.trackNames() != project.trackNames();
  if (renamed) {
    markers.clear();
    panOf.clear();
  }
  const bool notify = newProject.tempo != project.tempo || newProject.sig != project.sig ||
                      newProject.key != project.key || newProject.tracks != project.tracks ||
                      newProject.changes != project.changes;

  project = std::move(newProject);
  ++projectVersion;

  if (trackListChanged) strips.trackListChanged(!project.tracks.empty() && !fromSurface_);
  projectChanged();
  if (notify) changed();
}

void Controller::keepAwake() {
  if (daw && watchActive && watchActive()) {
    if (awake == 0)
      awake = displaySleep.preventIdleDisplaySleep("Kestrova on the Apple Watch is controlling " + dawTitle());
  } else if (awake != 0) {
    displaySleep.release(awake);
    awake = 0;
  }
}

bool Controller::screenLocked() const { return screenLock.isLocked(); }

bool Controller::accessTrusted() const { return trust.isTrusted(); }

void Controller::surfaceChanged() {
  const auto& lights = mcu.surface.lights;
  const double now = loop.now();
  const bool play = lights[button::play] != 0;
  const bool record = lights[button::record] != 0;

  // Keep the time display in bars and beats, without hammering the button while the DAW catches up.
  if (lights[button::smpteLight] != 0 && lights[button::beatsLight] == 0 && now - lastBeatsSwitch > 3.0) {
    lastBeatsSwitch = now;
    mcu.press(button::smpteBeats);
  }

  const auto shown = displayPos();
  if (!play && !record && shown) {
    if (stops.empty() || !(stops.back().pos == *shown)) {
      if (stops.size() >= kMaxStops) stops.erase(stops.begin());
      stops.push_back({*shown, now});
    }
  }

  if (play && record && !wasRecording) {
    ++takes;
    // Where the transport rested before recording: the display may already have moved on for a moment.
    std::optional<Pos> candidate;
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
      if (now - it->at > 0.2) {
        candidate = it->pos;
        break;
      }
    }
    if (!candidate && !stops.empty()) candidate = stops.front().pos;

    if (wasPlaying) {
      takeStart = shown ? shown : candidate;
    } else {
      takeStart = pendingTakeStart ? pendingTakeStart : candidate;
    }
    pendingTakeStart.reset();
  }

  if (wasRecording && !(record && play)) readSoon();  // the new take's regions

  std::vector<std::uint8_t> pattern(lights.begin() + button::solo1, lights.begin() + button::solo1 + 8);
  const auto offset = strictOffset();
  pattern.push_back(offset ? static_cast<std::uint8_t>(std::clamp(*offset, 0, 255)) : 255);
  if (pattern != lastStripLights) {
    lastStripLights = std::move(pattern);
    ++projectVersion;
    projectChanged();
  }

  wasRecording = record && play;
  wasPlaying = play;

  strips.mapper.checkMap(offset);
  followSurface(offset);

  // Learn the selected track's pan from the lower LCD line while its strip shows the pan value.
  if (auto s = selectedStripOf(lights); s && !mcu.touching) {
    if (cell(mcu.surface, 7 * *s) != "Volume") {
      const auto* selected = project.selectedTrack();
      // Nothing since the solo pattern can have moved the strips: reuse that fit (fitting is the costly part).
      auto stripOffset = offset ? offset : strips.fitting.lastOffset;
      if (selected && stripOffset && pos(selected->n) - *stripOffset == *s) {
        if (auto value = panValue(cell(mcu.surface, 56 + 7 * *s))) panOf[selected->n] = *value;
      }
    }
  }

  changed();
}

void Controller::after(double seconds, std::function<void()> action) {
  loop.after(seconds, lifetime_.guard(std::move(action)));
}

void Controller::changed() {
  if (onChange) onChange();
}

void Controller::projectChanged() {
  if (onProjectChange) onProjectChange();
}

bool Controller::lit(std::uint8_t note) const { return mcu.surface.lights[note & 0x7F] != 0; }

bool Controller::playing() const { return lit(button::play); }

bool Controller::recording() const { return lit(button::play) && lit(button::record); }

std::optional<Controller::Pos> Controller::displayPos() const { return Pos::parse(mcu.time()); }

}  // namespace kestrova
