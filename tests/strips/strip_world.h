#pragma once
// A controller over the simulated DAW with a mixer of channels, its window reader kept in step with the
// mixer, and helpers for what the strip tests look at: the activity log and the bank presses.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/controller_rig.h"
#include "surface/buttons.h"

namespace kestrova::test {

// Mixer channels named from a list; a name starting with '/' is a hidden channel (a folder track).
inline std::vector<SimDAW::Channel> mixerOf(const std::vector<std::string>& names) {
  std::vector<SimDAW::Channel> channels;
  for (const auto& name : names) {
    SimDAW::Channel c;
    c.hidden = !name.empty() && name[0] == '/';
    c.name = c.hidden ? name.substr(1) : name;
    channels.push_back(c);
  }
  return channels;
}

// Distinct instrument names, so that no eight strips fit two offsets.
inline std::vector<std::string> bandOf(int count) {
  static const char* kStems[] = {"Kick",  "Snare", "HiHat", "Tom",  "Bass", "Piano",  "Organ", "Strings",
                                 "Brass", "Flute", "Choir", "Lead", "Pad",  "Guitar", "Vox",   "Perc"};
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(std::string(kStems[i % 16]) + " " + std::to_string(i / 16 + 1));
  return names;
}

struct StripWorld : ControllerRig {
  // The project as the window reader sees the mixer: every channel, hidden or not, numbered from 1.
  Project projectOfMixer() const {
    Project p;
    p.name = "Song";
    int n = 1;
    for (const auto& c : daw.channels()) {
      Project::Track t = track(n++, c.name);
      t.mute = c.mute;
      t.solo = c.solo;
      t.rec = c.rec;
      t.input = c.input;
      t.selected = c.selected;
      p.tracks.push_back(t);
    }
    return p;
  }
  // The next reads show the mixer as it is now.
  void syncReader() { sim.ax.standing = projectOfMixer(); }

  // Logic with this mixer, online, its project read and the strips walked.
  void startWith(const std::vector<std::string>& names, int selected = -1) {
    daw.setMixer(mixerOf(names));
    if (selected >= 0) daw.select(selected);
    syncReader();
    startWithLogic();
    advance(2);  // the first read, and the walk starts 1.5 s after it
    waitForWalk();
  }

  // Runs the loop until the walk has ended and the jobs it left have run.
  void waitForWalk(double most = 120) {
    for (double t = 0; t < most; t += 0.5) {
      advance(0.5);
      if (!controller.strips.mapper.mapping && !controller.strips.jobs.stripMoving &&
          controller.strips.jobs.stripJobs.empty())
        return;
    }
    ADD_FAILURE() << "the walk did not end";
  }
  // Runs the loop until no strip job is queued or running (and a little longer, for delayed work).
  void settle(double most = 60) {
    for (double t = 0; t < most; t += 0.1) {
      advance(0.1);
      const auto& jobs = controller.strips.jobs;
      if (!jobs.stripMoving && jobs.stripJobs.empty() && !controller.strips.mapper.mapping) break;
    }
    advance(0.5);
  }

  // The activity log without its clock times.
  std::vector<std::string> activity() const {
    std::vector<std::string> lines;
    for (const auto& line : controller.strips.activity.lines()) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  bool logged(const std::string& line) const {
    const auto lines = activity();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  long count(const std::string& line) const {
    const auto lines = activity();
    return std::count(lines.begin(), lines.end(), line);
  }

  // The bank and channel presses from press number `from` on, as "BL", "BR", "CL", "CR". The notes are spelled
  // out rather than taken from the surface's own names, so a swapped name there shows as a wrong move here.
  std::vector<std::string> bankMoves(std::size_t from = 0) const {
    std::vector<std::string> moves;
    for (std::size_t i = from; i < daw.presses.size(); ++i) {
      switch (daw.presses[i].note) {
        case 0x2E:
          moves.push_back("BL");
          break;
        case 0x2F:
          moves.push_back("BR");
          break;
        case 0x30:
          moves.push_back("CL");
          break;
        case 0x31:
          moves.push_back("CR");
          break;
        default:
          break;
      }
    }
    return moves;
  }

  std::vector<int> stripMap() const { return controller.strips.fitting.stripMap.value_or(std::vector<int>{}); }
};

inline std::vector<int> numbers(int from, int to) {
  std::vector<int> list;
  for (int n = from; n <= to; ++n) list.push_back(n);
  return list;
}

}  // namespace kestrova::test
