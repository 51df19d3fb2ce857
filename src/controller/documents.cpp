// The JSON documents the watch reads: state, project and debug. Built on demand; nothing is cached, so
// every document reflects the surface and the project as they are now.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>

#include "common/json_text.h"
#include "common/rounding.h"
#include "common/text.h"
#include "controller/controller.h"
#include "platform/accessibility_trust.h"
#include "strips/fit.h"
#include "strips/values.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace json = boost::json;

namespace {

// Gives the half-open byte range from..to of the LCD as text. The end is clamped to the buffer
// first and the start to that end, so a range past the display gives a shorter or empty string,
// not a read outside it.
std::string lcdText(const MCU::Surface& surface, std::size_t from, std::size_t to) {
  to = std::min(to, surface.lcd.size());
  from = std::min(from, to);
  return utf8Sanitize(std::string_view(reinterpret_cast<const char*>(surface.lcd.data()) + from, to - from));
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty one matches everywhere and the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Seventeen significant digits tell any two different doubles apart, so signature() changes with
// the slightest tempo change.
std::string decimalText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Whether a track can have a strip is not part of Track, so projectSnapshot() works it out and
// passes it in for "x".
json::object trackObject(const Project::Track& t, bool noStrip) {
  return json::object{{"n", t.n},     {"name", t.name},    {"m", t.mute}, {"s", t.solo},  {"r", t.rec},
                      {"i", t.input}, {"sel", t.selected}, {"k", t.kind}, {"c", t.color}, {"x", noStrip}};
}

json::object regionObject(const Project::Region& r) {
  return json::object{{"t", r.track}, {"s", r.start}, {"e", r.end},  {"n", r.name},
                      {"k", r.kind},  {"m", r.muted}, {"c", r.color}};
}

}  // namespace

std::vector<Project::Track> Controller::liveTracks() {
  std::vector<Project::Track> tracks = project.tracks;
  const auto& lights = mcu.surface.lights;
  if (mcu.online && !strips.mapper.mapping) {
    if (const auto offset = strictOffset()) {
      const std::vector<Project::Track> onStrips = stripTracks();
      for (int i = 0; i < 8; ++i) {
        // Strip i shows the track at offset + i in strip order: with offset 8, strip 2 is index
        // 10. Strips past the last track are skipped.
        const std::size_t index = static_cast<std::size_t>(*offset) + static_cast<std::size_t>(i);
        if (index >= onStrips.size()) continue;
        const int n = onStrips[index].n;
        auto it = std::find_if(tracks.begin(), tracks.end(), [n](const Project::Track& t) { return t.n == n; });
        if (it == tracks.end()) continue;
        // Any nonzero solo light counts as soloed, while mute needs exactly litMute; another
        // nonzero value there does not mean muted.
        it->solo = lights[button::solo1 + i] != 0;
        if (!it->buttons) stripMute[n] = lights[button::mute1 + i] == button::litMute;
      }
    }
  }
  // Tracks whose header shows no buttons only know their mute state from the strips.
  for (auto& t : tracks) {
    if (t.buttons) continue;
    // A track not yet seen on a strip counts as not muted.
    auto known = stripMute.find(t.n);
    t.mute = known != stripMute.end() && known->second;
  }
  return tracks;
}

// Describes the selected track, or nothing when none is selected. The fields up to "auto" come
// from the project; level, meter and pan are added only once the selected strip is known to belong
// to that track.
std::optional<json::object> Controller::channel() {
  const Project::Track* selected = project.selectedTrack();
  if (!selected) return std::nullopt;
  const Project::Track t = *selected;  // strictOffset below must not leave us holding a stale pointer
  json::object ch{{"n", t.n},     {"name", t.name},   {"mute", t.mute}, {"solo", t.solo},
                  {"rec", t.rec}, {"input", t.input}, {"kind", t.kind}, {"auto", automationMode()}};

  const auto s = selectedStrip();
  if (!s) return ch;
  const auto offset = stripOffset();
  // The selected strip and the bank offset must agree on the track: position 10 with offset 8 has
  // to be strip 2. Otherwise the values below would be another track's, so the object goes out
  // without them.
  if (!offset || pos(t.n) - *offset != *s) return ch;

  const MCU::Surface& surface = mcu.surface;
  const std::size_t strip = static_cast<std::size_t>(*s);
  // 16383 is the largest 14-bit value, so the fader's range becomes 0 to 1.
  ch["vol"] = surface.faders[strip] / 16383.0;
  std::string db;
  // The second LCD row starts at 56 with seven characters per strip. Two cells are read, so text
  // that runs over into the neighbour's cell is still whole: strip 2 reads 70 to 84. For the last
  // strip lcdText() cuts the range at the end of the buffer.
  const std::string level = lcdText(surface, 56 + 7 * strip, 56 + 7 * strip + 14);
  const auto unit = level.find("dB");
  // The LCD text is used only while this very strip is touched and its text contains "dB"; "-3.2
  // dB" gives "-3.2". In every other case the level is computed from the fader position.
  if (mcu.touching == *s && unit != std::string::npos) {
    db = trimSpace(std::string_view(level).substr(0, unit));
    replaceAll(db, "-oo", "-\u221E");
  } else {
    db = dB(surface.faders[strip]);
  }
  ch["db"] = db;
  ch["meter"] = meterFraction(surface.meterLevel(*s, loop.now()));
  if (auto p = panOf.find(t.n); p != panOf.end()) ch["pan"] = p->second;
  return ch;
}

std::optional<json::object> Controller::meters() {
  const auto o = stripOffset();
  if (!o || markerMode) return std::nullopt;
  const std::vector<Project::Track> onStrips = stripTracks();
  // Read once, so that all eight levels are taken for the same moment.
  const double now = loop.now();
  json::array m, n;
  for (int i = 0; i < 8; ++i) {
    m.emplace_back(meterFraction(mcu.surface.meterLevel(i, now)));
    const std::size_t index = static_cast<std::size_t>(*o) + static_cast<std::size_t>(i);
    // 0 marks a strip without a track; it keeps "n" eight long and in step with "m".
    n.emplace_back(index < onStrips.size() ? onStrips[index].n : 0);
  }
  return json::object{{"o", *o}, {"m", std::move(m)}, {"n", std::move(n)}};
}

// Values that may be unknown, from "bar" down to "alert", are left out when absent, not sent as
// null, so a reader has to test for the key.
json::object Controller::snapshot(long long version) {
  json::object doc{
      {"v", version},
      {"pv", projectVersion},
      {"daw", daw ? std::string(dawValue(*daw)) : std::string()},
      {"dawName", dawTitle()},
      {"online", mcu.online},
      {"playing", playing()},
      {"recording", recording()},
      {"cycle", lit(button::cycle)},
      {"click", lit(button::click)},
      {"punch", lit(button::drop)},
      {"replace", lit(button::replace)},
      {"dirty", lit(button::save)},
      {"takes", takes},
      {"tempo", tempoHere()},
      {"sig", sigHere()},
      {"key", project.key},
      {"access", accessTrusted()},
      {"locked", screenLocked()},
      {"at", loop.wallNow()},
      {"ip", localIP ? localIP() : std::string()},
  };
  if (const auto p = displayPos()) {
    const LineBar line = lineBar(*p);
    doc["bar"] = line.bar;
    // lineBar() may count a parked position just before a bar line as the next bar, and the beat
    // must then follow. In 4/4, bar 4 beat 4 division 4 shows as bar 5 beat 1, while "pos" stays
    // at about 4.94.
    doc["beat"] = line.bar != p->bar ? 1 : p->beat;
    doc["pos"] = roundTo(barsOf(*p, beatsPerBarOf(project.sigAt(p->bar))), 3);
  }
  if (takeStart) doc["takeBar"] = takeStart->bar;
  if (auto ch = channel()) doc["ch"] = std::move(*ch);
  if (auto m = meters()) doc["meters"] = std::move(*m);
  if (busy) doc["busy"] = *busy;
  if (auto a = alert()) doc["alert"] = *a;
  return doc;
}

// Takes the tracks from liveTracks(), so mute and solo follow the strip lights where these are
// known. "pv" is the same number that snapshot() sends, which ties the two documents together.
json::object Controller::projectSnapshot() {
  json::array tracks;
  for (const auto& t : liveTracks()) {
    const bool noStrip = !strips.fitting.mayHaveStrip(t.n);
    tracks.emplace_back(trackObject(t, noStrip));
  }
  json::array regions;
  for (const auto& r : project.regions) regions.emplace_back(regionObject(r));
  json::array markerList;
  for (const auto& m : markers) {
    json::object marker{{"name", m.name}, {"bar", m.bar}};
    if (m.end) marker["end"] = *m.end;  // a range's end: a key only ranges have, which older watches pass over
    markerList.emplace_back(std::move(marker));
  }
  return json::object{{"pv", projectVersion},
                      {"name", project.name},
                      {"end", project.end},
                      {"cycleStart", project.cycleStart},
                      {"cycleEnd", project.cycleEnd},
                      {"tracks", std::move(tracks)},
                      {"regions", std::move(regions)},
                      {"markers", std::move(markerList)}};
}

json::object Controller::debugSurface() {
  const MCU::Surface& surface = mcu.surface;
  json::array litList;
  for (std::size_t note = 0; note < surface.lights.size(); ++note) {
    if (surface.lights[note] == 0) continue;
    char buf[16];
    // Note number in hex and light value in decimal: note 16 at 127 reads "10=127".
    std::snprintf(buf, sizeof buf, "%02X=%d", static_cast<unsigned>(note), surface.lights[note]);
    litList.emplace_back(buf);
  }
  // Time since the surface was last heard, or -1 if it has not been heard yet.
  json::value heard = -1;
  if (mcu.lastHeard) heard = loop.now() - *mcu.lastHeard;
  json::array recent;
  for (const auto& line : mcu.recent) recent.emplace_back(line);
  json::array activityList;
  for (const auto& line : strips.activity.lines()) activityList.emplace_back(line);
  json::array faders;
  for (int f : surface.faders) faders.emplace_back(f);
  json::array map;
  if (const auto& stripMap = strips.fitting.stripMap)
    for (int n : *stripMap) map.emplace_back(n);
  const auto offset = stripOffset();
  const auto strip = selectedStrip();
  // An unknown offset or strip is sent as -1, since 0 is a valid value for both; a missing strip
  // map is an empty array.
  return json::object{
      {"online", mcu.online},
      {"time", utf8Sanitize(mcu.time())},
      {"lit", std::move(litList)},
      {"lcd1", lcdText(surface, 0, 56)},
      {"lcd2", lcdText(surface, 56, 112)},
      {"heard", std::move(heard)},
      {"recent", std::move(recent)},
      {"activity", std::move(activityList)},
      {"faders", std::move(faders)},
      {"offset", offset ? *offset : -1},
      {"stripMap", std::move(map)},
      {"mapping", strips.mapper.mapping},
      {"strip", strip ? *strip : -1},
      {"lite", false},
      {"tracks", project.tracks.size()},
      {"regions", project.regions.size()},
      {"agent", lastAgent ? lastAgent() : std::string()},
  };
}

// Extends debugSurface() with the timings kept by ax. The source is asked for its status only
// while followingSource_ is set.
json::object Controller::debug() {
  json::object doc = debugSurface();
  doc["axRead"] = ax.lastDuration();
  json::array phases;
  for (const auto& p : ax.phases()) phases.emplace_back(p);
  doc["axPhases"] = std::move(phases);
  // What a DAW's own reader follows, and why the tracks come from it or from the surface.
  if (followingSource_) doc["reader"] = source->status();
  return doc;
}

// Joins the state the watch shows into one text, so that comparing two texts tells whether
// something changed. Meter levels, wall time and the exact position are left out, as they would
// make nearly every text differ.
std::string Controller::signature() {
  std::string sig;
  // Empty values still write their separator, so each flag keeps its place and one cannot be taken
  // for another.
  auto field = [&sig](std::string_view text) {
    sig += text;
    sig += '|';
  };
  // An unknown host is told apart by its name: another one taking over is news to the watch.
  field(daw ? (*daw == DAW::mackie ? "mackie:" + dawClient : std::string(dawValue(*daw))) : std::string("-"));
  field(mcu.online ? "1" : "0");
  field(playing() ? "p" : "");
  field(recording() ? "r" : "");
  field(lit(button::cycle) ? "c" : "");
  field(lit(button::click) ? "k" : "");
  field(lit(button::drop) ? "d" : "");
  field(lit(button::replace) ? "x" : "");
  field(lit(button::save) ? "s" : "");
  // Only bar and beat go in, so divisions and ticks passing by do not change the text. Without a
  // readable position the raw time text stands in.
  if (const auto p = displayPos())
    field(std::to_string(p->bar) + "." + std::to_string(p->beat));
  else
    field(mcu.time());
  field(std::to_string(takes));
  field(busy.value_or(""));
  field(accessTrusted() ? "a" : "");
  field(screenLocked() ? "L" : "");
  field(alert().value_or(""));
  field(decimalText(tempoHere()));
  field(sigHere());
  field(project.key);
  // The version stands in for the marker list, which is not written out here; setMarkers() raises
  // it on a change.
  sig += std::to_string(projectVersion);
  if (auto ch = channel()) {
    // Written as JSON so that no two different channels give the same text.
    json::array values;
    // "vol" and "meter" are left out; a fader move shows up through the text of "db". A missing
    // key is written as null, so the later values keep their places.
    for (const char* key : {"n", "name", "mute", "solo", "rec", "input", "auto", "db", "pan"}) {
      const auto* v = ch->if_contains(key);
      values.emplace_back(v ? *v : json::value(nullptr));
    }
    sig += '|';
    sig += jsonCompact(values);
  }
  return sig;
}

}  // namespace kestrova
