#include "reader/ardour/session_file.h"

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <pugixml.hpp>

#include "reader/ardour/tempo_map.h"
#include "reader/bars.h"

namespace kestrova::ardour {

namespace {

bool hasFlag(std::string_view flags, std::string_view flag) {
  while (!flags.empty()) {
    const auto comma = flags.find(',');
    if (flags.substr(0, comma) == flag) return true;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  return false;
}

std::string clipped(const char* text) {
  std::string s(text);
  if (s.size() <= kMaxNameBytes) return s;
  // Cut on a character boundary so the name stays valid UTF-8.
  std::size_t cut = kMaxNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// "3761254655" (RGBA as one number) → "E03030"; 0 is Ardour's "no colour".
std::string colour(const pugi::xml_attribute& attribute) {
  const unsigned long long rgba = attribute.as_ullong(0);
  if (rgba == 0 || rgba > 0xFFFFFFFFull) return {};
  char text[8];
  std::snprintf(text, sizeof text, "%06llX", (rgba >> 8) & 0xFFFFFF);
  return text;
}

// "16:0" (beats:ticks) → quarter notes.
std::optional<double> quartersOf(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  char* end = nullptr;
  const std::string beats(text.substr(0, colon)), ticks(text.substr(colon + 1));
  const double b = std::strtod(beats.c_str(), &end);
  if (end == beats.c_str() || *end) return std::nullopt;
  const double t = std::strtod(ticks.c_str(), &end);
  if (end == ticks.c_str() || *end) return std::nullopt;
  return b + t / kTicksPerBeat;
}

bool sane(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

TempoMap tempoMap(const pugi::xml_node& session) {
  const auto map = session.child("TempoMap");
  const double superclocks = map.attribute("superclocks-per-second").as_double(282240000);
  std::vector<TempoMap::Tempo> tempos;
  for (const auto& t : map.child("Tempos").children("Tempo")) {
    TempoMap::Tempo tempo;
    tempo.superclock = t.attribute("sclock").as_double(-1);
    auto q = quartersOf(t.attribute("quarters").as_string());
    tempo.notesPerMinute = t.attribute("npm").as_double(0);
    tempo.endNotesPerMinute = t.attribute("enpm").as_double(tempo.notesPerMinute);
    tempo.noteType = t.attribute("note-type").as_int(4);
    if (!q || !sane(tempo.superclock, 0, 9e18) || !sane(tempo.notesPerMinute, 1, 10000) ||
        !sane(tempo.endNotesPerMinute, 1, 10000) || tempo.noteType < 1 || tempo.noteType > 128)
      continue;
    if (!tempos.empty() && tempo.superclock <= tempos.back().superclock) continue;
    tempo.quarters = *q;
    tempos.push_back(tempo);
  }
  std::vector<TempoMap::Meter> meters;
  for (const auto& m : map.child("Meters").children("Meter")) {
    TempoMap::Meter meter;
    auto q = quartersOf(m.attribute("quarters").as_string());
    meter.divisions = m.attribute("divisions-per-bar").as_int(0);
    meter.noteValue = m.attribute("note-value").as_int(0);
    const std::string bbt = m.attribute("bbt").as_string();
    meter.bar = std::atoi(bbt.c_str());
    if (!q || meter.divisions < 1 || meter.divisions > 128 || meter.noteValue < 1 || meter.noteValue > 128 ||
        meter.bar < 1)
      continue;
    if (!meters.empty() && (*q <= meters.back().quarters || meter.bar <= meters.back().bar)) continue;
    meter.quarters = *q;
    meters.push_back(meter);
  }
  return TempoMap(superclocks, std::move(tempos), std::move(meters));
}

struct Clock {
  double sampleRate;
  const TempoMap& map;
  std::optional<TimePos> pos(const char* text) const {
    return parseTimePos(text, sampleRate, map.superclocksPerSecond());
  }
  double bar(const TimePos& p) const { return quantiseBar(map.bar(p)); }
};

// Where a region starts and ends, from Ardour 7's "length@position" or the older separate sample counts.
std::optional<std::pair<double, double>> regionSpan(const pugi::xml_node& region, const Clock& clock) {
  double startQ = 0, endQ = 0;
  if (auto span =
          parseTimeSpan(region.attribute("length").as_string(), clock.sampleRate, clock.map.superclocksPerSecond())) {
    startQ = clock.map.quarters(span->position);
    if (span->length.beats == span->position.beats) {
      TimePos end{span->position.beats, span->position.value + span->length.value};
      endQ = clock.map.quarters(end);
    } else if (span->length.beats) {
      endQ = startQ + static_cast<double>(span->length.value) / kTicksPerBeat;
    } else {
      endQ = startQ;  // an audio-time length on a musical position (rare): the start alone places the region
    }
  } else {
    auto position = clock.pos(region.attribute("position").as_string());
    auto length = clock.pos(region.attribute("length").as_string());
    if (!position || !length || position->beats || length->beats) return std::nullopt;
    startQ = clock.map.quarters(*position);
    endQ = clock.map.quarters(TimePos{false, position->value + length->value});
  }
  const double start = quantiseBar(clock.map.bar(startQ));
  const double end = quantiseBar(clock.map.bar(std::max(endQ, startQ)));
  if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  return std::make_pair(start, std::max(start, end));
}

std::optional<Session> fromDocument(const pugi::xml_document& document) {
  const auto root = document.child("Session");
  if (!root) return std::nullopt;

  Session session;
  Project& project = session.project;
  project.name = clipped(root.attribute("name").as_string());
  const TempoMap map = tempoMap(root);
  const Clock clock{root.attribute("sample-rate").as_double(48000), map};
  project.tempo = map.firstTempo();
  project.sig = map.firstSignature();

  // Routes in the editor's order; the master and monitor buses are not tracks.
  struct Route {
    long order;
    std::size_t seen;
    pugi::xml_node node;
  };
  std::vector<Route> routes;
  for (const auto& r : root.child("Routes").children("Route")) {
    const auto info = r.child("PresentationInfo");
    const std::string_view flags = info.attribute("flags").as_string();
    if (hasFlag(flags, "MasterOut") || hasFlag(flags, "MonitorOut") || hasFlag(flags, "Auditioner") ||
        hasFlag(flags, "Hidden"))
      continue;
    if (routes.size() >= kMaxTracks) break;
    routes.push_back({info.attribute("order").as_int(0), routes.size(), r});
  }
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.order < b.order; });

  // Playlists by id, so each track finds its regions.
  std::map<std::string, pugi::xml_node> playlists;
  for (const auto& p : root.child("Playlists").children("Playlist"))
    playlists.emplace(p.attribute("id").as_string(), p);

  int n = 0;
  for (const auto& route : routes) {
    const auto& r = route.node;
    const std::string_view flags = r.child("PresentationInfo").attribute("flags").as_string();
    Project::Track track;
    track.n = ++n;
    track.name = clipped(r.attribute("name").as_string());
    track.color = colour(r.child("PresentationInfo").attribute("color"));
    // Ardour knows each track's type even before it holds a region.
    if (hasFlag(flags, "AudioTrack"))
      track.kind = "audio";
    else if (hasFlag(flags, "MidiTrack"))
      track.kind = "midi";
    else
      track.kind = "other";
    // Mute and solo as saved; the live link brings the current values.
    for (const auto& c : r.children("Controllable")) {
      const std::string_view name = c.attribute("name").as_string();
      if (name == "mute") track.mute = c.attribute("value").as_double(0) > 0;
      if (name == "solo") track.solo = c.attribute("self-solo").as_bool(false) || c.attribute("value").as_double(0) > 0;
      if (name == "rec-enable") track.rec = c.attribute("value").as_double(0) > 0;
    }
    for (const char* attribute : {"audio-playlist", "midi-playlist"}) {
      auto found = playlists.find(r.attribute(attribute).as_string());
      if (found == playlists.end()) continue;
      const std::string kind =
          found->second.attribute("type").as_string() == std::string_view("midi") ? "midi" : "audio";
      for (const auto& region : found->second.children("Region")) {
        if (project.regions.size() >= kMaxRegions) break;
        auto span = regionSpan(region, clock);
        if (!span) continue;
        project.regions.push_back({track.n, span->first, span->second, clipped(region.attribute("name").as_string()),
                                   kind, region.attribute("muted").as_bool(false), track.color});
      }
    }
    project.tracks.push_back(std::move(track));
  }

  for (const auto& l : root.child("Locations").children("Location")) {
    const std::string_view flags = l.attribute("flags").as_string();
    auto start = clock.pos(l.attribute("start").as_string());
    auto end = clock.pos(l.attribute("end").as_string());
    if (!start || !end) continue;
    if (hasFlag(flags, "IsAutoLoop")) {
      project.cycleStart = clock.bar(*start);
      project.cycleEnd = std::max(project.cycleStart, clock.bar(*end));
    } else if (hasFlag(flags, "IsSessionRange")) {
      project.end = clock.bar(*end);
    } else if (hasFlag(flags, "IsMark") && !hasFlag(flags, "IsHidden") && !hasFlag(flags, "IsXrun") &&
               session.markers.size() < kMaxMarkers) {
      session.markers.push_back({clipped(l.attribute("name").as_string()), clock.bar(*start)});
    }
  }
  std::stable_sort(session.markers.begin(), session.markers.end(),
                   [](const SessionMarker& a, const SessionMarker& b) { return a.bar < b.bar; });
  return session;
}

}  // namespace

std::optional<Session> readSession(std::string_view xml) {
  if (xml.size() > kMaxSessionBytes) return std::nullopt;
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  return fromDocument(document);
}

std::optional<Session> readSessionFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<unsigned long long>(info.st_size) > kMaxSessionBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  pugi::xml_document document;
  if (!document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
    return std::nullopt;
  return fromDocument(document);
}

}  // namespace kestrova::ardour
