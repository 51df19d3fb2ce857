#pragma once
// Ardour's saved session file (the XML "<name>.ardour") read into the project model: tracks in the editor's
// order with their kinds and colours, regions on them, markers, the loop range (the cycle), the session end,
// and the tempo map (tempo and signature wherever they change). Ardour 5 and 6 tempo maps are read as well;
// older ones are refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/project.h"

namespace kestrova::ardour {

struct SessionMarker {
  std::string name;
  double bar = 1;
  std::optional<double> end;  // a range's end
  bool operator==(const SessionMarker&) const = default;
};

struct Session {
  Project project;
  std::vector<SessionMarker> markers;  // in time order
  // Why the file's times cannot be read, in one line that says what to do; the project then holds only its name.
  std::string refused;
  bool operator==(const Session&) const = default;
};

// What one file may hold before the rest is left out: a session is a few megabytes at most, so these only stop
// a hostile or broken file from taking the program's memory.
constexpr std::size_t kMaxSessionBytes = 64u << 20;
constexpr std::size_t kMaxTracks = 4096;
constexpr std::size_t kMaxRegions = 100000;
constexpr std::size_t kMaxMarkers = 4096;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxTempoPoints = 10000;

// Nothing when the text is not an Ardour session (no <Session> root, or not XML).
std::optional<Session> readSession(std::string_view xml);
// Reads the file first; nothing when it cannot be read or is larger than kMaxSessionBytes.
std::optional<Session> readSessionFile(const std::string& path);

}  // namespace kestrova::ardour
