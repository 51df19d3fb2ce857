/*
 * Translates a demo song into a Project: tracks first, then regions, then each track's kind from
 * the regions just copied.
 */
#include "shell/demo_window.h"

namespace kestrova {

Project projectShown(const DemoDAW::Song& song) {
  Project p;
  p.name = song.name;
  for (const auto& t : song.tracks) {
    Project::Track track;
    track.n = t.n;
    track.name = t.name;
    track.mute = t.mute;
    track.solo = t.solo;
    track.rec = t.rec;
    track.input = t.input;
    track.selected = t.selected;
    track.buttons = !t.folder;
    p.tracks.push_back(track);
  }
  for (const auto& r : song.regions) p.regions.push_back({r.track, r.start, r.end, r.name, r.kind, r.muted, ""});
  // A track takes the kind of its first region in song order; one without regions keeps the
  // default.
  for (auto& t : p.tracks) {
    for (const auto& r : p.regions) {
      if (r.track == t.n) {
        t.kind = r.kind;
        break;
      }
    }
  }
  p.cycleStart = song.cycleStart;
  p.cycleEnd = song.cycleEnd;
  p.end = song.end;
  p.tempo = song.tempo;
  // Top 6 and bottom 8 give "6/8".
  p.sig = std::to_string(song.sigTop) + "/" + std::to_string(song.sigBottom);
  p.key = song.key;
  return p;
}

}  // namespace kestrova
