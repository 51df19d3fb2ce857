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

// A place the file gives exactly stays exact: only the noise of the floating-point arithmetic is rounded off, so
// that beat 2 of a 6/8 bar is 1/6 bar in, not the nearest sixteenth.
double exactBar(double bar) { return std::isfinite(bar) ? std::round(bar * 1e9) / 1e9 : bar; }

// "5|3|0" → the bar position of that place in a meter of `divisions` beats of `noteValue`; ticks count 1920 to
// a quarter note.
std::optional<double> barOf(std::string_view bbt, int divisions, int noteValue) {
  int bars = 0, beats = 0, ticks = 0;
  const std::string text(bbt);
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d|%d|%d%c", &bars, &beats, &ticks, &tail) != 3) return std::nullopt;
  if (bars < 1 || bars > 1000000 || beats < 1 || beats > divisions || ticks < 0) return std::nullopt;
  const double ticksPerBeat = kTicksPerBeat * 4.0 / noteValue;
  return bars + ((beats - 1) + ticks / ticksPerBeat) / divisions;
}

bool tempoFrom(const pugi::xml_node& t, TempoMap::Tempo& tempo, double& endNotesPerMinute, bool& continuing) {
  tempo.notesPerMinute = t.attribute("npm").as_double(0);
  endNotesPerMinute = t.attribute("enpm").as_double(tempo.notesPerMinute);
  tempo.noteType = t.attribute("note-type").as_int(4);
  continuing = t.attribute("continuing").as_bool(t.attribute("clamped").as_bool(false));
  return sane(tempo.notesPerMinute, 1, 10000) && sane(endNotesPerMinute, 1, 10000) && tempo.noteType >= 1 &&
         tempo.noteType <= 128;
}

bool meterFrom(const pugi::xml_node& m, TempoMap::Meter& meter) {
  meter.divisions = m.attribute("divisions-per-bar").as_int(0);
  meter.noteValue = m.attribute("note-value").as_int(0);
  return meter.divisions >= 1 && meter.divisions <= 128 && meter.noteValue >= 1 && meter.noteValue <= 128;
}

// A tempo as read, before its ramp is known.
struct TempoRead {
  TempoMap::Tempo tempo;
  double endNotesPerMinute = 0;
  bool continuing = false;
  std::optional<double> omega;  // as saved
};

// Ramps whose omega the file does not give are worked out as Ardour does: from the end tempo (or the next
// tempo's, when the ramp runs on into it) over the quarter notes up to the next tempo.
std::vector<TempoMap::Tempo> withRamps(std::vector<TempoRead> read, double superclocks) {
  std::sort(read.begin(), read.end(),
            [](const TempoRead& a, const TempoRead& b) { return a.tempo.quarters < b.tempo.quarters; });
  std::vector<TempoMap::Tempo> tempos;
  for (std::size_t i = 0; i < read.size(); ++i) {
    TempoMap::Tempo t = read[i].tempo;
    if (!tempos.empty() && (t.quarters <= tempos.back().quarters || t.superclock <= tempos.back().superclock)) continue;
    if (read[i].omega) {
      t.omega = std::isfinite(*read[i].omega) ? *read[i].omega : 0;
    } else if (i + 1 < read.size()) {
      const double end = read[i].continuing ? read[i + 1].tempo.notesPerMinute : read[i].endNotesPerMinute;
      t.omega = TempoMap::omegaFor(t, end, read[i + 1].tempo.quarters - t.quarters, superclocks);
    }
    tempos.push_back(t);
  }
  return tempos;
}

std::vector<TempoMap::Meter> inOrder(std::vector<TempoMap::Meter> meters) {
  std::stable_sort(meters.begin(), meters.end(),
                   [](const TempoMap::Meter& a, const TempoMap::Meter& b) { return a.quarters < b.quarters; });
  std::vector<TempoMap::Meter> out;
  for (const auto& m : meters)
    if (out.empty() || m.quarters > out.back().quarters) out.push_back(m);
  return out;
}

// Ardour 7 and later: tempos and meters, and BBT markers (under <MusicTimes>) that are both and may renumber
// the bars from where they stand.
TempoMap currentTempoMap(const pugi::xml_node& map) {
  const double superclocks = map.attribute("superclocks-per-second").as_double(kSuperclocksPerSecond);
  std::vector<TempoRead> tempos;
  std::vector<TempoMap::Meter> meters;
  auto point = [&](const pugi::xml_node& at, const pugi::xml_node& tempoNode, const pugi::xml_node& meterNode) {
    auto q = quartersOf(at.attribute("quarters").as_string());
    const double sclock = at.attribute("sclock").as_double(-1);
    if (!q || !sane(*q, 0, 1e12) || !sane(sclock, 0, 9e18)) return;
    if (tempoNode) {
      TempoRead t;
      if (tempoFrom(tempoNode, t.tempo, t.endNotesPerMinute, t.continuing) && tempos.size() < kMaxTempoPoints) {
        t.tempo.superclock = sclock;
        t.tempo.quarters = *q;
        if (const auto omega = tempoNode.attribute("omega")) t.omega = omega.as_double(0);
        tempos.push_back(t);
      }
    }
    if (meterNode) {
      TempoMap::Meter m;
      if (!meterFrom(meterNode, m) || meters.size() >= kMaxTempoPoints) return;
      auto bar = barOf(at.attribute("bbt").as_string(), m.divisions, m.noteValue);
      if (!bar) return;
      m.quarters = *q;
      m.bar = *bar;
      meters.push_back(m);
    }
  };
  for (const auto& t : map.child("Tempos").children("Tempo")) point(t, t, {});
  for (const auto& m : map.child("Meters").children("Meter")) point(m, {}, m);
  for (const auto& b : map.child("MusicTimes").children("MusicTime")) point(b, b.child("Tempo"), b.child("Meter"));
  return TempoMap(superclocks, withRamps(std::move(tempos), superclocks), inOrder(std::move(meters)));
}

// Ardour 5 and 6 saved each tempo and meter directly under <TempoMap>, placed in samples and in whole notes
// ("pulse"). Older sessions placed them only in bars and beats; those are refused.
std::optional<TempoMap> legacyTempoMap(const pugi::xml_node& map, double sampleRate) {
  std::vector<TempoRead> tempos;
  std::vector<TempoMap::Meter> meters;
  for (const auto& child : map.children()) {
    const std::string_view name = child.name();
    if (name != "Tempo" && name != "Meter") continue;
    if (!child.attribute("frame") || !child.attribute("pulse")) return std::nullopt;
    const double frame = child.attribute("frame").as_double(-1);
    const double quarters = child.attribute("pulse").as_double(-1) * 4;
    if (!sane(frame, 0, 9e15) || !sane(quarters, 0, 1e12) || sampleRate <= 0) continue;
    if (name == "Tempo") {
      if (!child.attribute("active").as_bool(true) || tempos.size() >= kMaxTempoPoints) continue;
      TempoRead t;
      t.tempo.notesPerMinute = child.attribute("beats-per-minute").as_double(0);
      t.tempo.noteType = static_cast<int>(child.attribute("note-type").as_double(4));
      t.endNotesPerMinute = child.attribute("end-beats-per-minute").as_double(t.tempo.notesPerMinute);
      // Before end tempos were saved, a ramp ran into the next tempo.
      t.continuing = child.attribute("clamped").as_bool(false) ||
                     (!child.attribute("end-beats-per-minute") &&
                      std::string_view(child.attribute("tempo-type").as_string()) == "Ramp");
      if (!sane(t.tempo.notesPerMinute, 1, 10000) || !sane(t.endNotesPerMinute, 1, 10000) || t.tempo.noteType < 1 ||
          t.tempo.noteType > 128)
        continue;
      t.tempo.superclock = frame / sampleRate * kSuperclocksPerSecond;
      t.tempo.quarters = quarters;
      tempos.push_back(t);
    } else {
      TempoMap::Meter m;
      m.divisions = static_cast<int>(child.attribute("divisions-per-bar").as_double(0));
      m.noteValue = static_cast<int>(child.attribute("note-type").as_double(0));
      if (m.divisions < 1 || m.divisions > 128 || m.noteValue < 1 || m.noteValue > 128) continue;
      auto bar = barOf(child.attribute("bbt").as_string(), m.divisions, m.noteValue);
      if (!bar || meters.size() >= kMaxTempoPoints) continue;
      m.quarters = quarters;
      m.bar = *bar;
      meters.push_back(m);
    }
  }
  return TempoMap(kSuperclocksPerSecond, withRamps(std::move(tempos), kSuperclocksPerSecond),
                  inOrder(std::move(meters)));
}

bool legacy(const pugi::xml_node& map) { return map.child("Tempo") || map.child("Meter"); }

struct Clock {
  double sampleRate;
  const TempoMap& map;
  std::optional<TimePos> pos(const char* text) const {
    return parseTimePos(text, sampleRate, map.superclocksPerSecond());
  }
  double bar(const TimePos& p) const { return exactBar(map.bar(p)); }
};

// Where a region starts and ends, from Ardour 7's "length@position" or the older separate sample counts. A
// length in the other time domain than its position is measured from where the position falls in that domain.
std::optional<std::pair<double, double>> regionSpan(const pugi::xml_node& region, const Clock& clock) {
  double startQ = 0, endQ = 0;
  if (auto span =
          parseTimeSpan(region.attribute("length").as_string(), clock.sampleRate, clock.map.superclocksPerSecond())) {
    startQ = clock.map.quarters(span->position);
    const double length = static_cast<double>(span->length.value);
    if (span->length.beats) {
      endQ = startQ + length / kTicksPerBeat;
    } else {
      const double at =
          span->position.beats ? clock.map.superclockAt(startQ) : static_cast<double>(span->position.value);
      endQ = clock.map.quartersAt(at + length);
    }
  } else {
    auto position = clock.pos(region.attribute("position").as_string());
    auto length = clock.pos(region.attribute("length").as_string());
    if (!position || !length || position->beats || length->beats) return std::nullopt;
    startQ = clock.map.quarters(*position);
    endQ = clock.map.quarters(TimePos{false, position->value + length->value});
  }
  const double start = exactBar(clock.map.bar(startQ));
  const double end = exactBar(clock.map.bar(std::max(endQ, startQ)));
  if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  return std::make_pair(start, std::max(start, end));
}

// Ardour's names of the cue markers: A to P, and a square for "stop all cues".
std::string cueName(long cue) {
  if (cue == 2147483647) return "\u25A1";
  if (cue >= 0 && cue < 16) return std::string(1, static_cast<char>('A' + cue));
  return {};
}

std::optional<Session> fromDocument(const pugi::xml_document& document) {
  const auto root = document.child("Session");
  if (!root) return std::nullopt;

  Session session;
  Project& project = session.project;
  project.name = clipped(root.attribute("name").as_string());
  const double sampleRate = root.attribute("sample-rate").as_double(48000);
  const auto mapNode = root.child("TempoMap");
  std::optional<TempoMap> read = legacy(mapNode) ? legacyTempoMap(mapNode, sampleRate) : currentTempoMap(mapNode);
  if (!read) {
    session.refused = "the session \"" + project.name +
                      "\" was saved by an Ardour older than 5: open it in Ardour 7 or newer and save it once, then "
                      "its bars can be read";
    return session;
  }
  const TempoMap& map = *read;
  const Clock clock{sampleRate, map};
  project.changes = map.changes();
  project.tempo = project.changes.front().tempo;
  project.sig = project.changes.front().sig;

  // The channels in the order Ardour's Mackie mixer shows them: tracks and buses by their presentation order, then
  // the VCAs by theirs (Ardour renumbers VCAs after every route when it loads a session). The master, monitor and
  // surround master buses, foldback buses and anything hidden are not on the surface, so not among them.
  struct Channel {
    long order;
    std::size_t seen;
    pugi::xml_node node;
    bool vca;
  };
  std::vector<Channel> channels;
  auto shown = [](const pugi::xml_node& node) {
    const std::string_view flags = node.child("PresentationInfo").attribute("flags").as_string();
    for (const char* special : {"MasterOut", "MonitorOut", "SurroundMaster", "Auditioner", "FoldbackBus", "Hidden"})
      if (hasFlag(flags, special)) return false;
    return true;
  };
  for (const auto& r : root.child("Routes").children("Route")) {
    if (!shown(r)) continue;
    if (channels.size() >= kMaxTracks) break;
    channels.push_back({r.child("PresentationInfo").attribute("order").as_int(0), channels.size(), r, false});
  }
  for (const auto& v : root.child("VCAManager").children("VCA")) {
    if (!shown(v)) continue;
    if (channels.size() >= kMaxTracks) break;
    channels.push_back({v.child("PresentationInfo").attribute("order").as_int(0), channels.size(), v, true});
  }
  std::stable_sort(channels.begin(), channels.end(),
                   [](const Channel& a, const Channel& b) { return a.vca != b.vca ? b.vca : a.order < b.order; });

  // Playlists by id, so each track finds its regions.
  std::map<std::string, pugi::xml_node> playlists;
  for (const auto& p : root.child("Playlists").children("Playlist"))
    playlists.emplace(p.attribute("id").as_string(), p);

  int n = 0;
  for (const auto& channel : channels) {
    const auto& r = channel.node;
    const std::string_view flags = r.child("PresentationInfo").attribute("flags").as_string();
    Project::Track track;
    track.n = ++n;
    track.name = clipped(r.attribute("name").as_string());
    track.color = colour(r.child("PresentationInfo").attribute("color"));
    // Ardour knows each channel's type even before it holds a region.
    if (channel.vca)
      track.kind = "vca";
    else if (hasFlag(flags, "AudioTrack"))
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
      if (channel.vca) break;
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
      continue;
    }
    if (hasFlag(flags, "IsSessionRange")) {
      project.end = clock.bar(*end);
      continue;
    }
    if (hasFlag(flags, "IsHidden") || hasFlag(flags, "IsXrun") || session.markers.size() >= kMaxMarkers) continue;
    SessionMarker marker{clipped(l.attribute("name").as_string()), clock.bar(*start), std::nullopt};
    if (hasFlag(flags, "IsCueMarker")) {
      marker.name = cueName(l.attribute("cue").as_llong(-1));
    } else if (hasFlag(flags, "IsRangeMarker")) {
      marker.end = std::max(marker.bar, clock.bar(*end));
    } else if (!hasFlag(flags, "IsMark")) {
      continue;
    }
    session.markers.push_back(std::move(marker));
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
