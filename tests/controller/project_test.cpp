/*
 * Checks Project as a plain value: its defaults, its equality and its track lookups. Two helpers
 * build tracks and regions with neutral fields, so each test spells out only what matters to it.
 * The equality test starts from one base project and alters a single thing at a time.
 */
#include "reader/project.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// The fields are filled by position, so a change to their order in Project::Track has to be
// followed here. The closing true is the buttons flag, which a case below turns off.
Project::Track track(int n, std::string name) {
  return Project::Track{n, std::move(name), false, false, false, false, false, "", "", true};
}

Project::Region region(int t, double start, double end, std::string color = "") {
  return Project::Region{t, start, end, "Take", "audio", false, std::move(color)};
}

TEST(Project, EmptyProjectIsTheDocumentedDefault) {
  // Every default is written out in order of declaration; a new default has to be changed here
  // too.
  Project built{"", {}, {}, 1, 1, 129, 120, "4/4", "", {}};
  EXPECT_EQ(Project{}, built);
  EXPECT_EQ(Project{}.end, 129);
  EXPECT_EQ(Project{}.tempo, 120);
  EXPECT_EQ(Project{}.sig, "4/4");
}

TEST(Project, EveryFieldTakesPartInEquality) {
  Project base;
  base.name = "Song";
  base.tracks = {track(1, "Kick"), track(2, "Bass")};
  base.regions = {region(1, 1, 5), region(2, 2.0625, 3)};

  // The lambdas capture nothing, which lets them convert to a plain function pointer.
  struct Case {
    const char* what;
    void (*change)(Project&);
  };
  const Case cases[] = {
      {"name", [](Project& p) { p.name = "Other"; }},
      {"region colour", [](Project& p) { p.regions[0].color = "3FA2D8"; }},
      {"region order", [](Project& p) { std::swap(p.regions[0], p.regions[1]); }},
      {"region start without tolerance", [](Project& p) { p.regions[1].start = 2.0625000001; }},
      {"track buttons", [](Project& p) { p.tracks[0].buttons = false; }},
      {"track selected", [](Project& p) { p.tracks[1].selected = true; }},
      {"track kind", [](Project& p) { p.tracks[1].kind = "midi"; }},
      {"extra track", [](Project& p) { p.tracks.push_back(track(3, "Keys")); }},
      {"cycle start", [](Project& p) { p.cycleStart = 5; }},
      {"cycle end", [](Project& p) { p.cycleEnd = 9; }},
      {"end", [](Project& p) { p.end = 65; }},
      {"tempo", [](Project& p) { p.tempo = 121; }},
      {"sig", [](Project& p) { p.sig = "6/8"; }},
      {"key", [](Project& p) { p.key = "C major"; }},
      {"a tempo change",
       [](Project& p) {
         p.changes.push_back({5, 90, 90, "6/8"});
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so that one change cannot hide behind an earlier one.
    Project changed = base;
    c.change(changed);
    EXPECT_NE(base, changed) << c.what;
  }
  Project copy = base;
  EXPECT_EQ(base, copy);
}

TEST(Project, LooksUpTracksByNumberAndSelection) {
  Project p;
  // Number 4 occurs twice and 2 not at all. Lookup by number takes the first match and is no
  // index: track(2) is null in a list of three. Selection finds the second one.
  p.tracks = {track(1, "Kick"), track(4, "Bass"), track(4, "Dup")};
  p.tracks[2].selected = true;
  ASSERT_NE(p.track(4), nullptr);
  EXPECT_EQ(p.track(4)->name, "Bass");  // the first with the number
  EXPECT_EQ(p.track(2), nullptr);
  ASSERT_NE(p.selectedTrack(), nullptr);
  EXPECT_EQ(p.selectedTrack()->name, "Dup");
  EXPECT_EQ(p.trackNames(), (std::vector<std::string>{"Kick", "Bass", "Dup"}));
}

}  // namespace
}  // namespace kestrova
