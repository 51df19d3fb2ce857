// One snapshot of the DAW's Tracks window: the four landmarks, tempo and signature, the ruler's scale and
// cycle, the track headers, and the lanes with their regions.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "reader/ax_logic_ax.h"
#include "reader/bars.h"

namespace kestrova {

namespace {

// Erases each match and searches on from the same spot; `what` must not be empty, or the search
// would not end. "Song.logicx - Tracks" becomes "Song" after the two calls below.
void replaceAll(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The first space-separated piece of text as a decimal number, else 0.
double leadingNumber(const std::string& text) {
  const auto from = text.find_first_not_of(' ');
  if (from == std::string::npos) return 0;
  // With no later space the count is npos - from, which substr cuts at the end of the text.
  const std::string first = text.substr(from, text.find(' ', from) - from);
  // Only a whole plain decimal counts: "128" or "12.5", not "128a" or "0x10".
  const char* begin = first.c_str();
  char* end = nullptr;
  // strtod alone would also take "0x10", "inf" and "nan".
  if (first.find_first_not_of("0123456789.+-eE") != std::string::npos) return 0;
  const double value = std::strtod(begin, &end);
  // "1-2" passes the character check, but strtod stops after the 1.
  if (end != begin + first.size()) return 0;
  // "1e999" reads as infinity: no length, rather than a song that never ends.
  return std::isfinite(value) ? value : 0;
}

}  // namespace

// Gives nothing only without trust or a window, and the previous layout and timings then stay.
// Past that point a missing landmark merely leaves its part of the project at the defaults.
std::optional<Project> AXLogicAX::snapshot() {
  if (!access_.platform.isProcessTrusted()) return std::nullopt;
  auto window = access_.tracksWindow();
  if (!window) return std::nullopt;

  Project project;
  Layout layout;
  layout.title = access_.string(*window, "AXTitle");
  project.name = layout.title;
  replaceAll(project.name, " - Tracks");
  replaceAll(project.name, ".logicx");

  std::vector<std::string> phases;
  double lapStart = clock_();
  // Notes the time since the previous lap and starts the next one. A read that ends for want of a
  // scale has only the "find" entry.
  auto lap = [&](const char* name) {
    const double now = clock_();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", now - lapStart);
    phases.push_back(std::string(name) + " " + seconds);
    lapStart = now;
  };
  // Publishes timings and geometry together under the lock. It moves both locals away, so it must
  // come last on each path that returns a project.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    phases_ = std::move(phases);
    layout_ = std::move(layout);
  };

  auto landmarks = access_.find(*window, {"Control Bar", "Tracks time ruler", "Tracks header", "Tracks contents"});
  auto landmark = [&](const char* name) -> std::optional<ax::Element> {
    auto it = landmarks.find(name);
    if (it == landmarks.end()) return std::nullopt;
    return it->second;
  };
  lap("find");

  bool tempoRead = false;
  if (auto controlBar = landmark("Control Bar")) tempoRead = readControlBar(*controlBar, project);
  // The saved file, when it yields a tempo, replaces the signature too, even one the control bar
  // just gave; the key stays.
  if (!tempoRead) savedFallback(*window, project);

  // The ruler: its start and end markers give the scale, the end marker's value the song's length.
  std::optional<BarScale> scale;
  std::optional<Rect> cycle;
  if (auto ruler = landmark("Tracks time ruler")) {
    std::optional<Rect> start, end;
    double length = 0;
    for (const auto& child : access_.children(*ruler)) {
      const std::string description = access_.string(child, "AXDescription");
      if (description == "Start Marker") {
        auto position = access_.value(child, "AXPosition");
        auto size = access_.value(child, "AXSize");
        start = AXAccess::rect(position, size);
      } else if (description == "End Marker") {
        end = access_.frame(child);
        length = leadingNumber(access_.string(child, "AXValueDescription"));
      } else if (description == "cycle region") {
        cycle = access_.frame(child);
      }
    }
    // The markers' left edges lie `length` bars apart, while bar 1 is at the start marker's right
    // edge. With the start at x 100 and 10 wide, the end at x 1380 and length 128, a bar is 10
    // pixels, x 150 is bar 5 and the project ends at 129.
    if (start && end && length > 0 && end->x > start->x) {
      project.end = length + 1;
      BarScale s{start->x + start->width, (end->x - start->x) / length};
      if (s.pixelsPerBar > 0) scale = s;
    }
  }
  // Without a scale no x can become a bar, and the region code below dereferences `scale`
  // unchecked. Tempo, signature and key are still worth returning; tracks and regions stay empty.
  if (!scale) {
    finish();
    return project;
  }
  if (cycle) {
    project.cycleStart = scale->bar(cycle->x);
    project.cycleEnd = scale->bar(cycle->x + cycle->width);
  }
  lap("bar+ruler");

  if (auto header = landmark("Tracks header")) {
    // Track number to index in project.tracks: an index survives the vector's growth, where a
    // pointer would not.
    std::map<int, std::size_t> byNumber;
    std::map<int, int> visits;
    for (const auto& child : access_.children(*header)) {
      const std::string description = access_.string(child, "AXDescription");
      auto number = trackNumber(description);
      if (!number) continue;
      const auto known = byNumber.find(*number);
      if (known != byNumber.end()) {
        // The same track shown again (a folder or a second header): it can carry the selection or the buttons
        // the first one lacked, but is not read over and over.
        auto& track = project.tracks[known->second];
        // Taken before the exits below, so a repeat can pass on its selection even when its
        // buttons are not looked at.
        if (access_.boolean(child, "AXSelected") == true) track.selected = true;
        if (track.buttons) continue;
        // While a track has no buttons, its first two repeats are searched for them (visits 0,
        // then 1); from the third on, visits is 2 and they are skipped.
        if (visits[*number] > 1) continue;
        ++visits[*number];
      }
      ax::Elements boxes;
      for (const auto& c : access_.endChildren(child, 12))
        if (access_.string(c, "AXRole") == "AXCheckBox") boxes.push_back(c);
      if (known != byNumber.end() && boxes.empty()) continue;

      Project::Track track;
      if (known == byNumber.end()) {
        track.n = *number;
        track.name = trackName(description);
        track.selected = access_.boolean(child, "AXSelected") == true;
      } else {
        // Starting from the stored track keeps its number, name and selection; only the button
        // states are filled in.
        track = project.tracks[known->second];
      }
      track.buttons = !boxes.empty();
      for (const auto& box : boxes) {
        // A checkbox without a readable number counts as off.
        const double v = access_.number(box, "AXValue").value_or(0);
        const std::string description = access_.string(box, "AXDescription");
        if (description == "Mute") {
          track.mute = v > 0;
          auto position = access_.value(box, "AXPosition");
          auto size = access_.value(box, "AXSize");
          auto boxRect = AXAccess::rect(position, size);
          auto headerFrame = boxRect ? access_.frame(child) : std::nullopt;
          // The icon's place is worked out from its neighbours: 46 left of the Mute box, centred
          // on the header's height. Mute at x 200 in a header at y 300, 60 high, gives a 28 by 28
          // square at (154, 316).
          if (boxRect && headerFrame)
            layout.icons[*number] = Rect{boxRect->x - 46, headerFrame->y + headerFrame->height / 2 - 14, 28, 28};
        } else if (description == "Solo") {
          track.solo = v != 0;
        } else if (description == "Record Enable") {
          track.rec = v != 0;
        } else if (description == "Input Monitoring") {
          track.input = v != 0;
        }
      }
      if (known == byNumber.end()) {
        // The size before the push is the new track's index, so this line must come first.
        byNumber[*number] = project.tracks.size();
        project.tracks.push_back(std::move(track));
      } else {
        project.tracks[known->second] = std::move(track);
      }
    }
    // Sorting makes the indexes in byNumber stale, so it waits until all headers are read.
    std::stable_sort(project.tracks.begin(), project.tracks.end(),
                     [](const Project::Track& a, const Project::Track& b) { return a.n < b.n; });
  }
  lap("headers");

  if (auto contents = landmark("Tracks contents")) {
    // If the frame cannot be read, the empty rectangle makes the colour sampler skip every region.
    layout.contents = access_.frame(*contents).value_or(Rect{});
    static const std::vector<std::string> regionAttributes = {"AXDescription", "AXHelp", "AXPosition", "AXSize"};
    // Adds one region to the project under the given track. The indexes into `v` follow the order
    // of regionAttributes, so the two must change together.
    auto region = [&](const ax::Element& element, int track) {
      auto v = access_.values(element, regionAttributes);
      const std::string* help = v[1] ? std::get_if<std::string>(&*v[1]) : nullptr;
      if (!help || !help->starts_with("Region")) return;
      auto frame = AXAccess::rect(v[2], v[3]);
      // Written as a negation so that a NaN width is dropped too.
      if (!frame || !(frame->width > 0)) return;
      const std::string* description = v[0] ? std::get_if<std::string>(&*v[0]) : nullptr;
      std::string name = description ? *description : std::string();
      bool muted = false;
      // Either suffix marks the region muted. They are tried in this order, so "Bass, no output,
      // muted" loses both and becomes "Bass".
      for (std::string_view suffix : {", muted", ", no output"}) {
        if (name.ends_with(suffix)) {
          name.erase(name.size() - suffix.size());
          muted = true;
        }
      }
      // The same start goes into the project and the layout: the colour sampler keys its colours
      // by track and start, and differing values would not match.
      const double start = scale->bar(frame->x);
      project.regions.push_back(
          {track, start, scale->bar(frame->x + frame->width), std::move(name), regionKind(*help), muted, {}});
      // Muted regions stay in the project but give the sampler no colour.
      if (!muted) layout.regions.push_back({track, start, *frame});
    };
    // The track number of the first lane that holds y. The bottom edge is excluded, so with lanes
    // at 0 to 50 and 50 to 100, y 50 belongs to the second.
    auto laneAt = [&](double y) -> std::optional<int> {
      for (const auto& lane : access_.children(*contents)) {
        if (access_.string(lane, "AXRole") != "AXLayoutArea") continue;
        auto position = access_.value(lane, "AXPosition");
        auto size = access_.value(lane, "AXSize");
        auto r = AXAccess::rect(position, size);
        if (r && r->y <= y && y < r->y + r->height) return trackNumber(access_.string(lane, "AXDescription"));
      }
      return std::nullopt;
    };
    std::set<int> seenLanes;
    for (const auto& child : access_.children(*contents)) {
      const std::string role = access_.string(child, "AXRole");
      const std::string description = access_.string(child, "AXDescription");
      if (role == "AXLayoutArea") {
        auto number = trackNumber(description);
        // A second lane with the same number is skipped, or its regions would be listed twice.
        if (!number || !seenLanes.insert(*number).second) continue;
        for (const auto& element : access_.children(child)) region(element, *number);
      } else if (role == "AXLayoutItem") {
        auto position = access_.value(child, "AXPosition");
        auto size = access_.value(child, "AXSize");
        auto r = AXAccess::rect(position, size);
        if (!r) continue;
        // An item directly under the contents names no track, so its vertical middle picks the
        // lane: y 120 and height 40 look up 140. Outside every numbered lane it is dropped.
        if (auto lane = laneAt(r->y + r->height / 2)) region(child, *lane);
      }
    }
    // "First" means first in the order read, not the earliest bar, and muted regions count too. A
    // track without regions keeps an empty kind.
    for (auto& track : project.tracks) {
      auto first = std::find_if(project.regions.begin(), project.regions.end(),
                                [&](const Project::Region& r) { return r.track == track.n; });
      if (first != project.regions.end()) track.kind = first->kind;
    }
  }
  lap("regions");

  finish();
  return project;
}

}  // namespace kestrova
