/*
 * Simulates a DAW around one Song value, from which the window tree, the screen image and the
 * surface's mixer, markers and tempo are derived. Edits arrive as surface buttons, as menu presses
 * posted to the loop, or as direct calls; timeline edits take a snapshot with remember(), change
 * the song and then redraw through changed(). A repeating tick copies mixer changes from the
 * surface, reads tempo and selection back from the window, turns a finished recording into regions
 * and drives the meters. Track numbers start at 1 and follow vector order, so track n is channel n
 * - 1.
 */
#include "sim/demo_daw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/json/serialize.hpp>

#include "common/rounding.h"
#include "sim/tracks_window.h"
#include "surface/buttons.h"

namespace kestrova {

namespace {

constexpr double kTick = 0.05;  // seconds between transport checks and meter updates
// The tempo a DAW takes: clamped to its range and rounded to its four places the moment it is written.
constexpr double kLowestTempo = 5, kHighestTempo = 990;
// Tempo 3 becomes 5, 1000 becomes 990 and 120.12346 becomes 120.1235. setTempo() and the window's
// tempo slider share this function, so both arrive at the same number.
double tempoAsTaken(double bpm) { return roundTo(std::clamp(bpm, kLowestTempo, kHighestTempo), 4); }

// The window's geometry, in screen points: bar 1 at x 200, 12 points a bar, 30-point lanes from y 100.
constexpr double kOrigin = 200, kPerBar = 12, kLane = 30, kTop = 100;
constexpr WindowCapture::Frame kWindow{0, 0, 1280, 860};

// Bars count from 1, so bar 1 lies on the origin itself and bar 9 at 200 + 8 * 12 = 296.
double xOf(double bar) { return kOrigin + (bar - 1) * kPerBar; }
double yOf(int track) { return kTop + (track - 1) * kLane; }

boost::json::array frame(double x, double y, double w, double h) { return {x, y, w, h}; }

// A kind other than these three, the empty string included, falls through to the audio text.
std::string helpFor(const std::string& kind) {
  if (kind == "midi") return "Region, MIDI region";
  if (kind == "drummer") return "Region, Drummer region";
  if (kind == "pattern") return "Region, Pattern region";
  return "Region, Audio region";
}

// Headers and lanes both take their description from here, so a lane can be paired with its header
// by equal text.
std::string described(const DemoDAW::Track& t) {
  return "Track " + std::to_string(t.n) + " \u201c" + t.name + "\u201d";
}

// Rounds a bar position to the sixteenth of a bar, as the DAW snaps a recorded take.
double snap(double bars) { return std::round(bars * 16) / 16; }

}  // namespace

// Numbers the tracks by their row in the table, then places regions by those numbers. Inserting or
// moving a row shifts the numbers after it, so the add() calls and the two tracks picked by index
// have to be changed with it.
DemoDAW::Song demoSong() {
  DemoDAW::Song song;
  song.name = "Kestrova Demo";
  song.tempo = 96;
  song.key = "C major";
  song.cycleStart = 9;
  song.cycleEnd = 17;
  song.end = 41;
  struct Row {
    const char* name;
    const char* kind;
    const char* color;
    bool folder;
  };
  // Folders hold the tracks below them up to the next folder; a folder has no channel strip of its own.
  static const Row rows[] = {
      {"Drums", "", "F2A33A", true},
      {"Kick", "drummer", "F2A33A", false},
      {"Snare", "audio", "F2A33A", false},
      {"Hi-Hat", "audio", "F2A33A", false},
      {"Toms", "audio", "F2A33A", false},
      {"Overheads", "audio", "F2A33A", false},
      {"Percussion", "pattern", "E8C547", false},
      {"Band", "", "3FA2D8", true},
      {"Bass", "audio", "3FA2D8", false},
      {"Synth Bass", "midi", "5A7FE0", false},
      {"Rhythm Gtr", "audio", "4FC06B", false},
      {"Lead Gtr", "audio", "4FC06B", false},
      {"Piano", "midi", "9B6FE0", false},
      {"Organ", "midi", "9B6FE0", false},
      {"Strings", "midi", "C95FD0", false},
      {"Pad", "midi", "C95FD0", false},
      {"Arp", "pattern", "E0607A", false},
      {"Vocals", "", "E35D5D", true},
      {"Lead Vox", "audio", "E35D5D", false},
      {"Harmony 1", "audio", "E57B5B", false},
      {"Harmony 2", "audio", "E57B5B", false},
      {"Choir", "midi", "D88A8A", false},
      {"FX Riser", "audio", "4DB6AC", false},
      {"Room Mics", "audio", "B08D57", false},
  };
  int n = 1;
  for (const auto& row : rows) {
    DemoDAW::Track t;
    t.n = n++;
    t.name = row.name;
    t.kind = row.kind;
    t.color = row.color;
    t.folder = row.folder;
    song.tracks.push_back(t);
  }
  song.tracks[18].rec = true;  // Lead Vox is armed, so a take has somewhere to go
  song.tracks[1].selected = true;

  // Sections: Intro 1-9, Verse 9-17, Chorus 17-25, Bridge 25-33, Outro 33-41.
  auto add = [&](int track, double start, double end, std::string name, bool muted = false) {
    // The track number counts from 1 and the vector from 0. Kind and colour are copied from the
    // track here, so the tracks must be filled in before the first region is added.
    const auto& t = song.tracks[track - 1];
    song.regions.push_back({track, start, end, std::move(name), t.kind, muted, t.color});
  };
  for (int track : {2, 3, 4}) {
    add(track, 1, 9, song.tracks[track - 1].name + " Intro");
    add(track, 9, 25, song.tracks[track - 1].name);
    add(track, 25, 41, song.tracks[track - 1].name + " Out");
  }
  add(5, 17, 25, "Tom Fills");
  add(6, 1, 41, "Overheads");
  add(7, 9, 33, "Shaker");
  add(9, 9, 41, "Bass DI");
  add(10, 17, 25, "Sub Line");
  add(11, 1, 17, "Strum A");
  add(11, 17, 33, "Strum B");
  add(12, 17, 25, "Solo", true);
  add(12, 25, 33, "Solo Take 2");
  add(13, 1, 9, "Piano Intro");
  add(13, 25, 33, "Piano Bridge");
  add(14, 17, 25, "Organ Swell");
  add(15, 9, 41, "Strings");
  add(16, 1, 41, "Pad");
  add(17, 17, 33, "Arp Pattern");
  add(19, 9, 17, "Verse Vox");
  add(19, 17, 25, "Chorus Vox");
  add(20, 17, 25, "Harmony High");
  add(21, 17, 25, "Harmony Low");
  add(22, 25, 33, "Choir Aahs");
  add(23, 15, 17, "Riser");
  add(24, 1, 41, "Room");
  song.markers = {{1, "Intro"}, {9, "Verse"}, {17, "Chorus"}, {25, "Bridge"}, {33, "Outro"}};
  return song;
}

DemoDAW::Song repeatedSong(const DemoDAW::Song& song, int tracks) {
  DemoDAW::Song out = song;
  out.tracks.clear();
  out.regions.clear();
  const int size = static_cast<int>(song.tracks.size());
  // Leaves before the division and modulo below, which would be by zero for a song without tracks.
  // The result keeps the name, markers, cycle and length.
  if (size == 0 || tracks <= 0) return out;
  for (int n = 1; n <= tracks; ++n) {
    // With 24 tracks, n = 26 gives copy 1 and index 1, so track 26 becomes "Kick 2"; n = 24 is
    // still in copy 0, at index 23.
    const int copy = (n - 1) / size;
    DemoDAW::Track t = song.tracks[static_cast<std::size_t>((n - 1) % size)];
    // Kept before t.n is overwritten, since the source song's regions still carry the old number.
    const int original = t.n;
    t.n = n;
    if (copy > 0) {
      t.name += " " + std::to_string(copy + 1);
      t.rec = t.selected = false;
    }
    out.tracks.push_back(t);
    for (const auto& r : song.regions) {
      if (r.track != original) continue;
      DemoDAW::Region region = r;
      region.track = n;
      out.regions.push_back(region);
    }
  }
  return out;
}

// The song is initialised before the body runs, as fixture(), setUpMixer() and redraw() need it.
// The tree has to exist before the press handler, the tempo constraint and the first redraw use
// it, and the ticker starts last so that tick() finds everything filled in.
DemoDAW::DemoDAW(MainLoop& loop) : workspace(loop), loop_(loop), daw_(loop), song_(demoSong()) {
  trust.trusted = true;
  // The stand-in answers in the same turn of the loop: a host's couple of milliseconds would only add a wake-up
  // to every message while it plays.
  daw_.latency = 0;
  daw_.onButton = [this](std::uint8_t note) { return button(note); };
  tree_ = SimAXTree::fromJSON(boost::json::serialize(fixture()));
  // Menu items are pressed from the reader's worker: the DAW acts on its own thread, here the loop.
  tree_->onPress([this, token = lifetime_.token()](const std::string& title) {
    // The token is checked inside the posted task because the DAW may be destroyed between the
    // press and the moment the task runs.
    loop_.post([this, token, title] {
      if (!token.expired()) menuPressed(title);
    });
  });
  tree_->constrainValue(tree_->byID("tempo"), tempoAsTaken);
  capture_.setAllowed(true);
  setUpMixer();
  syncSurface();
  redraw();
  ticker_ = loop_.every(kTick, lifetime_.guard([this] { tick(); }));
}

DemoDAW::~DemoDAW() { ticker_.cancel(); }

void DemoDAW::launch() {
  workspace.install(bundleID, "/Applications/Logic Pro.app");
  workspace.launch(bundleID);
  workspace.setFrontmost(bundleID);
}

// Makes one channel per track in track order, with folders hidden but still present;
// followMixer(), meters() and selectTrack() depend on channel i belonging to tracks[i]. A second
// call replaces the mixer, so fader and pan moves made on the surface are lost.
void DemoDAW::setUpMixer() {
  std::vector<SimDAW::Channel> channels;
  for (const auto& t : song_.tracks) {
    SimDAW::Channel c;
    c.name = t.name;
    c.hidden = t.folder;  // a folder has no strip of its own
    c.mute = t.mute;
    c.solo = t.solo;
    c.rec = t.rec;
    c.input = t.input;
    c.selected = t.selected;
    // Track 4 gets 12458, track 1 gets 11758 and track 3 gets 10358, the lowest of the four
    // values.
    c.fader = 12458 - 700 * (t.n % 4);  // around unity, as a mixed song sits
    // Pans run from -24 to 24: track 5 gets -24, track 2 gets 0 and track 4 gets 24.
    c.pan = (t.n % 5 - 2) * 12;
    channels.push_back(c);
  }
  daw_.setMixer(std::move(channels));
}

// Needed after a change to the song's markers, tempo or signature, because the surface holds its
// own copies. sigTop must not be 0, as playheadBars() divides by the copy made here.
void DemoDAW::syncSurface() {
  daw_.markers = song_.markers;
  daw_.tempo = song_.tempo;
  daw_.beatsPerBar = song_.sigTop;
}

// Mute, solo, arm, monitoring and selection changed on the surface show in the window too.
void DemoDAW::followMixer() {
  const auto& channels = daw_.channels();
  // Holds the redraw back until some track differs, since rebuilding the lists and the image on
  // each of the twenty ticks a second would be wasted work.
  bool moved = false;
  for (std::size_t i = 0; i < channels.size() && i < song_.tracks.size(); ++i) {
    auto& t = song_.tracks[i];
    const auto& c = channels[i];
    if (t.mute != c.mute || t.solo != c.solo || t.rec != c.rec || t.input != c.input || t.selected != c.selected) {
      t.mute = c.mute;
      t.solo = c.solo;
      t.rec = c.rec;
      t.input = c.input;
      t.selected = c.selected;
      moved = true;
    }
  }
  if (moved) changed();
}

void DemoDAW::changed() { redraw(); }

// Describes the whole window as nested JSON. redraw() picks parts out of it by position, and
// readBackWindow() finds elements by id, so both the order of children and the ids are relied on
// elsewhere.
boost::json::value DemoDAW::fixture() const {
  namespace json = boost::json;
  json::array headers, lanes, ruler, edit, navigate;
  for (const auto& t : song_.tracks) {
    const double y = yOf(t.n);
    json::array boxes{json::object{{"role", "AXTextField"}, {"description", "name"}, {"value", t.name}},
                      json::object{{"role", "AXCheckBox"},
                                   {"description", "Mute"},
                                   {"value", t.mute ? 1 : 0},
                                   {"frame", frame(56, y + 8, 14, 14)}},
                      json::object{{"role", "AXCheckBox"},
                                   {"description", "Solo"},
                                   {"value", t.solo ? 1 : 0},
                                   {"frame", frame(72, y + 8, 14, 14)}}};
    if (!t.folder) {
      boxes.push_back(json::object{{"role", "AXCheckBox"}, {"description", "Record Enable"}, {"value", t.rec ? 1 : 0}});
      boxes.push_back(
          json::object{{"role", "AXCheckBox"}, {"description", "Input Monitoring"}, {"value", t.input ? 1 : 0}});
    }
    headers.push_back(json::object{{"role", "AXGroup"},
                                   {"id", "track " + std::to_string(t.n)},
                                   {"description", described(t)},
                                   {"frame", frame(0, y, 190, kLane)},
                                   {"selected", t.selected},
                                   {"color", t.color},
                                   {"children", std::move(boxes)}});
    // Regions are inset 2 points from the top and bottom of the lane: Kick Intro, bars 1 to 9 on
    // track 2, gets x 200, y 132, width 96 and height 26. redraw() repeats this arithmetic for the
    // image, and the two must agree for a region to be found at the same place in both.
    json::array regions;
    for (const auto& r : song_.regions) {
      if (r.track != t.n) continue;
      regions.push_back(json::object{{"role", "AXLayoutItem"},
                                     {"description", r.name + (r.muted ? ", muted" : "")},
                                     {"help", helpFor(r.kind)},
                                     {"frame", frame(xOf(r.start), y + 2, (r.end - r.start) * kPerBar, kLane - 4)},
                                     {"color", r.color}});
    }
    lanes.push_back(json::object{{"role", "AXLayoutArea"},
                                 {"description", described(t)},
                                 {"frame", frame(kOrigin, y, kWindow.width - kOrigin, kLane)},
                                 {"children", std::move(regions)}});
  }
  // A length in bars, not a bar number: an end at bar 41 gives 40.
  const double length = song_.end - 1;
  ruler.push_back(json::object{
      {"role", "AXValueIndicator"}, {"description", "Start Marker"}, {"frame", frame(kOrigin - 10, 50, 10, 16)}});
  // An empty or reversed range gets no element; bars 9 to 17 give x 296 and width 96.
  if (song_.cycleEnd > song_.cycleStart) {
    ruler.push_back(
        json::object{{"role", "AXValueIndicator"},
                     {"description", "cycle region"},
                     {"frame", frame(xOf(song_.cycleStart), 50, (song_.cycleEnd - song_.cycleStart) * kPerBar, 8)}});
  }
  char endText[32];
  // %g drops the zeros after a whole number, so a length of 40 reads "40 1 1 1".
  std::snprintf(endText, sizeof endText, "%g 1 1 1", length);
  // Like the start marker, this one lies just left of its bar line: for length 40 it spans 670 to
  // 680, and 680 is xOf(41).
  ruler.push_back(json::object{{"role", "AXValueIndicator"},
                               {"description", "End Marker"},
                               {"frame", frame(kOrigin - 10 + length * kPerBar, 50, 10, 16)},
                               {"valueDescription", endText}});
  for (const auto& [title, enabled] : editItems()) {
    edit.push_back(json::object{{"role", "AXMenuItem"}, {"title", title}, {"enabled", enabled}});
  }
  for (const char* title : {"Create Marker for Selected Regions", "Create Marker Without Rounding", "Create Marker",
                            "Delete Marker at Playhead Position", "Go to Position…"}) {
    navigate.push_back(json::object{{"role", "AXMenuItem"}, {"title", title}, {"enabled", true}});
  }
  const std::string sig = std::to_string(song_.sigTop) + "/" + std::to_string(song_.sigBottom);
  json::object controlBar{
      {"role", "AXGroup"},
      {"description", "Control Bar"},
      {"children",
       json::array{json::object{
           {"role", "AXGroup"},
           {"description", "LCD"},
           {"children",
            json::array{
                json::object{{"role", "AXSlider"}, {"description", "Tempo"}, {"value", song_.tempo}, {"id", "tempo"}},
                json::object{
                    {"role", "AXPopUpButton"}, {"description", "Time Signature"}, {"value", sig}, {"id", "signature"}},
                json::object{{"role", "AXPopUpButton"},
                             {"description", "Key Signature"},
                             {"value", song_.key},
                             {"id", "key"}}}}}}}};
  json::object tracksArea{
      {"role", "AXGroup"},
      {"description", "Tracks"},
      {"children",
       json::array{json::object{{"role", "AXRuler"},
                                {"description", "Tracks time ruler"},
                                {"id", "ruler"},
                                {"children", std::move(ruler)}},
                   json::object{{"role", "AXScrollArea"},
                                {"children", json::array{json::object{{"role", "AXList"},
                                                                      {"description", "Tracks header"},
                                                                      {"id", "header"},
                                                                      {"children", std::move(headers)}}}}},
                   json::object{
                       {"role", "AXScrollArea"},
                       {"children", json::array{json::object{
                                        {"role", "AXGroup"},
                                        {"description", "Tracks contents"},
                                        {"id", "contents"},
                                        {"frame", frame(kOrigin, kTop, kWindow.width - kOrigin, kWindow.height - kTop)},
                                        {"children", std::move(lanes)}}}}}}}};
  json::object window{{"role", "AXWindow"},
                      {"title", song_.name + " - Tracks"},
                      {"id", "window"},
                      {"frame", frame(kWindow.x, kWindow.y, kWindow.width, kWindow.height)},
                      {"children", json::array{std::move(controlBar), std::move(tracksArea)}}};
  return json::object{{"application", json::object{{"bundleID", bundleID}, {"pid", 4242}}},
                      {"windows", json::array{std::move(window)}},
                      {"menus", json::array{json::object{{"title", "Edit"}, {"id", "edit"}, {"items", std::move(edit)}},
                                            json::object{{"title", "Navigate"}, {"items", std::move(navigate)}}}}};
}

// Redraws the window from the song: the parts of the element tree that show it, and the screen image.
void DemoDAW::redraw() {
  namespace json = boost::json;
  const json::value whole = fixture();
  // Parts are taken by position: child 1 of the window is the tracks area, which holds the ruler,
  // the header's scroll area and the contents' scroll area in that order, and menu 0 is Edit. A
  // reordering in fixture() has to be matched here.
  const auto& window = whole.at("windows").at(0).as_object();
  const auto& tracksArea = window.at("children").at(1).as_object().at("children").as_array();
  tree_->replaceChildren("ruler", json::serialize(tracksArea.at(0).at("children")));
  tree_->replaceChildren("header", json::serialize(tracksArea.at(1).at("children").at(0).at("children")));
  tree_->replaceChildren("contents", json::serialize(tracksArea.at(2).at("children").at(0).at("children")));
  tree_->replaceChildren("edit", json::serialize(whole.at("menus").at(0).at("items")));
  tree_->poke(tree_->byID("tempo"), "AXValue", song_.tempo);
  tree_->poke(tree_->byID("window"), "AXTitle", song_.name + " - Tracks");
  // Lets readBackWindow() tell a tempo written into the slider from the one drawn here.
  shownTempo_ = song_.tempo;

  TracksWindowScene scene;
  scene.window = kWindow;
  scene.layout.title = song_.name + " - Tracks";
  scene.layout.contents = {kOrigin, kTop, kWindow.width - kOrigin, kWindow.height - kTop};
  for (const auto& t : song_.tracks) {
    scene.layout.icons[t.n] = {10, yOf(t.n) + 1, 28, 28};
    if (auto c = Rgb::fromHex(t.color)) scene.tracks[t.n] = *c;
  }
  for (const auto& r : song_.regions) {
    // A muted region is left out of the image, while the tree still lists it with ", muted" in its
    // description.
    if (r.muted) continue;
    scene.layout.regions.push_back(
        {r.track, r.start, {xOf(r.start), yOf(r.track) + 2, (r.end - r.start) * kPerBar, kLane - 4}});
    if (auto c = Rgb::fromHex(r.color)) scene.regions[{r.track, r.start}] = *c;
  }
  scene.showOn(capture_);
}

// What the reader wrote into the window (a tempo, a selected header) becomes the song's.
void DemoDAW::readBackWindow() {
  if (auto v = tree_->peek(tree_->byID("tempo"), "AXValue")) {
    // The exact comparison works because shownTempo_ is the very number redraw() put in the
    // slider.
    if (const double* bpm = std::get_if<double>(&*v); bpm && *bpm != shownTempo_) {
      setTempo(*bpm);
      return;
    }
  }
  // The headers are scanned on every fifth tick, about four times a second, as the scan looks up
  // an element for each track.
  if (++ticks_ % 5) return;
  for (const auto& t : song_.tracks) {
    auto selected = tree_->peek(tree_->byID("track " + std::to_string(t.n)), "AXSelected");
    const bool* on = selected ? std::get_if<bool>(&*selected) : nullptr;
    // The first header selected in the window but not in the song is taken as the new choice. A
    // header that was merely deselected changes nothing.
    if (on && *on && !t.selected) {
      selectTrack(t.n);
      return;
    }
  }
}

// With four beats to the bar, 32 beats give 32 / 4 + 1, which is bar 9.
double DemoDAW::playheadBars() const { return daw_.positionBeats() / daw_.beatsPerBar + 1; }

// The mixer is copied first so that arming changed on the surface counts for a take that ends in
// the same tick. Starts and ends of recording are noticed by comparing with the previous tick, so
// they can be about 0.05 seconds late; at 96 BPM in 4/4 that is 0.02 bar, which is less than half
// the step snap() rounds to.
void DemoDAW::tick() {
  followMixer();
  readBackWindow();
  const bool recording = daw_.recording();
  if (recording && !wasRecording_) recordFrom_ = playheadBars();
  if (!recording && wasRecording_) tookTake(recordFrom_, playheadBars());
  wasRecording_ = recording;
  if (daw_.playing()) meters();
}

// Each strip's meter follows whether its track has a region under the playhead, with a little movement.
void DemoDAW::meters() {
  const double here = playheadBars();
  // Folders are dropped before the offset is applied, so at offset 0 the first strip meters Kick,
  // which is track 2.
  std::vector<const Track*> strips;
  const auto& channels = daw_.channels();
  for (std::size_t i = 0; i < channels.size() && i < song_.tracks.size(); ++i)
    if (!channels[i].hidden) strips.push_back(&song_.tracks[i]);
  for (int strip = 0; strip < 8; ++strip) {
    const int index = daw_.offset() + strip;
    if (index >= static_cast<int>(strips.size())) break;
    const Track& t = *strips[static_cast<std::size_t>(index)];
    // The end bar is exclusive: at bar 9 Kick Intro has ended and the region starting there
    // sounds.
    const bool sounding = !t.mute && std::any_of(song_.regions.begin(), song_.regions.end(), [&](const Region& r) {
      return r.track == t.n && !r.muted && r.start <= here && here < r.end;
    });
    // A linear congruential step whose unsigned arithmetic wraps by definition. The higher bits
    // are used because the lowest ones repeat quickly; they add 0 to 4, so a sounding strip shows
    // 7 to 11.
    noise_ = noise_ * 1103515245u + 12345u;
    const int level = sounding ? 7 + static_cast<int>((noise_ >> 16) % 5) : 0;
    daw_.meter(strip, level);
  }
}

// Adds a region to each armed track, named with a take number they share, as in "Lead Vox#01". The
// counter is not part of Song, so undoing a take does not free its number.
void DemoDAW::tookTake(double fromBars, double toBars) {
  // A take lasts at least a sixteenth of a bar: from 9.01 to 9.02 both ends snap to 9, and the end
  // then becomes 9.0625.
  const double start = snap(fromBars), end = std::max(snap(toBars), start + 1.0 / 16);
  // Has to come before the regions are added, since this snapshot is what undo() returns to.
  remember("Recording");
  ++takes_;
  bool any = false;
  for (const auto& t : song_.tracks) {
    if (!t.rec || t.folder) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s#%02d", t.name.c_str(), takes_);
    song_.regions.push_back({t.n, start, end, name, t.kind.empty() ? "audio" : t.kind, false, t.color});
    any = true;
  }
  if (!any) {
    undo_.pop_back();
    return;
  }
  // A take that runs past the end lengthens the song to a whole bar: an end at 42.25 gives 43.
  song_.end = std::max(song_.end, std::ceil(end));
  changed();
}

// Buttons the stand-in answers itself; the rest the plain surface host handles.
bool DemoDAW::button(std::uint8_t note) {
  // Left of ::, name lookup considers namespaces and types but not functions, so button::enter
  // does not clash with this method's own name.
  if (asking_) {
    if (note == button::enter || note == button::cancel) answerAlert(note == button::enter);
    return true;  // while the DAW asks, it answers nothing else
  }
  switch (note) {
    case button::undo:
      if (daw_.isDown(button::shift)) {
        redo();
      } else {
        undo();
      }
      return true;
    case button::save:
      // saved_ starts out false, so the first press asks even when nothing has been edited.
      if (!saved_) {
        askToSave();
      } else {
        daw_.setLight(button::save, 0);
      }
      return true;
    case button::cycle:
      // The cycle range stays where it is; the light says whether it is on.
      return false;
    default:
      return false;
  }
}

void DemoDAW::askToSave() {
  asking_ = true;
  daw_.showTimeText("  ALERT   ");
  std::string upper = "Save changes to \"" + song_.name + "\"?";
  // A display row is 56 characters and the second one starts at position 56. resize() pads with
  // spaces, which wipes older text, and cuts a long song name to fit.
  upper.resize(56, ' ');
  std::string lower = "Enter: Save       Cancel: Don't Save";
  lower.resize(56, ' ');
  daw_.writeLCD(0, upper);
  daw_.writeLCD(56, lower);
}

// After a "no", saved_ stays false, so the next press of save asks again.
void DemoDAW::answerAlert(bool yes) {
  asking_ = false;
  if (yes) {
    saved_ = true;
    daw_.setLight(button::save, 0);
  }
  daw_.writeLCD(56, std::string(56, ' '));
  daw_.connect();  // the DAW redraws its display: position, lights, names
}

// Must be called before the edit, because the step holds a copy of the whole song as it was. The
// list is cut to the latest 50 steps, and redo_ is emptied since its snapshots do not contain the
// new edit.
void DemoDAW::remember(std::string what) {
  undo_.push_back({std::move(what), song_});
  if (undo_.size() > 50) undo_.erase(undo_.begin());
  redo_.clear();
  saved_ = false;
  daw_.setLight(button::save, 0x7F);
}

// Edits are undone on the timeline; the mixer (mute, solo, arming, selection) stays as it is now.
void DemoDAW::restore(Song before) {
  // If Kick is muted after a take, undoing the take removes its region and leaves Kick muted. This
  // moves the tracks out of song_, so a caller that wants to keep the present song has to copy it
  // first.
  before.tracks = std::move(song_.tracks);
  before.tempo = song_.tempo;
  song_ = std::move(before);
}

void DemoDAW::undo() {
  if (undo_.empty()) return;
  Step step = std::move(undo_.back());
  undo_.pop_back();
  // Copies the present song before restore() takes its tracks away. The name goes along so that
  // the menu can offer, say, "Redo Recording".
  redo_.push_back({step.what, song_});
  restore(std::move(step.before));
  syncSurface();
  changed();
}

// Mirrors undo(), with the step's snapshot being the song as it stood when the edit was undone. It
// pushes to undo_ directly because remember() would empty redo_ and end a run of redos after one.
void DemoDAW::redo() {
  if (redo_.empty()) return;
  Step step = std::move(redo_.back());
  redo_.pop_back();
  undo_.push_back({step.what, song_});
  restore(std::move(step.before));
  syncSurface();
  changed();
}

// The two titles change with the history, for instance to "Undo Create Marker", which is why
// menuPressed() matches them by how they begin.
std::vector<std::pair<std::string, bool>> DemoDAW::editItems() const {
  return {{"Undo History…", true},
          {undo_.empty() ? "Undo" : "Undo " + undo_.back().what, !undo_.empty()},
          {redo_.empty() ? "Redo" : "Redo " + redo_.back().what, !redo_.empty()},
          {"Cut", true},
          {"Copy", true},
          {"Paste", true}};
}

void DemoDAW::menuPressed(const std::string& title) {
  // rfind() from position 0 tests just the start of the title. "Undo History…" starts the same way
  // and has to be ruled out.
  if (title.rfind("Undo", 0) == 0 && title.find("History") == std::string::npos) {
    undo();
  } else if (title.rfind("Redo", 0) == 0) {
    redo();
  } else if (title == "Create Marker" || title == "Create Marker Without Rounding") {
    const double here = playheadBars();
    // At bar 9.3 the plain item rounds to 9, where the demo song already has Verse, so nothing is
    // added; the unrounded item puts a marker at 9.3.
    const double at = title == "Create Marker" ? std::round(here) : here;
    const bool taken = std::any_of(song_.markers.begin(), song_.markers.end(),
                                   [&](const SimDAW::Marker& m) { return std::abs(m.bar - at) < 0.01; });
    // Leaves before remember(), so a press without effect adds no undo step.
    if (taken) return;
    remember("Create Marker");
    song_.markers.push_back({at, "Marker " + std::to_string(song_.markers.size() + 1)});
    std::sort(song_.markers.begin(), song_.markers.end(),
              [](const SimDAW::Marker& a, const SimDAW::Marker& b) { return a.bar < b.bar; });
    syncSurface();
    changed();
  } else if (title == "Delete Marker at Playhead Position") {
    const double here = playheadBars();
    // A marker at 9 matches a playhead at 9.005 but not one at 9.02. The iterator stays valid
    // across remember(), which copies the song without altering it.
    auto at = std::find_if(song_.markers.begin(), song_.markers.end(),
                           [&](const SimDAW::Marker& m) { return std::abs(m.bar - here) < 0.01; });
    if (at == song_.markers.end()) return;
    remember("Delete Marker");
    song_.markers.erase(at);
    syncSurface();
    changed();
  }
}

// Takes no undo step, and restore() keeps the current tempo, so tempo changes stay outside the
// history.
void DemoDAW::setTempo(double bpm) {
  song_.tempo = tempoAsTaken(bpm);
  syncSurface();
  changed();
}

void DemoDAW::renameTrack(int n, std::string name) {
  for (auto& t : song_.tracks) {
    if (t.n != n) continue;
    t.name = std::move(name);
    // The surface's strips show the name too; their channels are made again from the song.
    setUpMixer();
    changed();
    return;
  }
}

// The surface needs no syncSurface() here, because repeatedSong() leaves markers, tempo and
// signature as they were.
void DemoDAW::useTracks(int tracks) {
  song_ = repeatedSong(song_, tracks);
  setUpMixer();
  changed();
}

// The surface has to be told as well: if its channels kept the old selection, the next
// followMixer() would copy that back over the song's.
void DemoDAW::selectTrack(int n) {
  for (auto& t : song_.tracks) t.selected = t.n == n;
  daw_.select(n - 1);
  changed();
}

}  // namespace kestrova
