// The marker list: sorting and learning, jumps, additions and deletions through the Navigate menu, and the
// scan that walks the project's markers and reads their names in marker mode.

#include <gtest/gtest.h>

#include <optional>

#include "support/controller_rig.h"

namespace kestrova {
namespace {

using test::ControllerRig;
using Marker = Controller::Marker;

// The surface note of the Play button. A test that presses it advances the loop by 0.1 s before
// going on, so that the controller has seen the transport start.
constexpr std::uint8_t kPlay = 0x5E;

// Setting the list counts as one change however many markers it holds, and only if the sorted
// result differs from what is stored.
TEST(ControllerMarkers, SetMarkersSortsAndBumpsTheVersionOnlyOnChange) {
  ControllerRig rig;
  const auto version = rig.controller.projectVersion;
  rig.controller.setMarkers({{"c", 9}, {"a", 1}, {"b", 5}});
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"a", 1}, {"b", 5}, {"c", 9}}));
  EXPECT_EQ(rig.controller.projectVersion, version + 1);
  EXPECT_EQ(rig.projectChanges, 1);
  // The stored list is in bar order by now and this one is not, so the two have to be compared
  // after sorting. Comparing them as given would bump the version again.
  rig.controller.setMarkers({{"c", 9}, {"a", 1}, {"b", 5}});
  EXPECT_EQ(rig.controller.projectVersion, version + 1);
  // Equal bars keep their given order.
  rig.controller.setMarkers({{"y", 3}, {"x", 3}});
  // With y ahead of x, a sort that broke ties by name would fail here.
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"y", 3}, {"x", 3}}));
}

// One call of learn() on a fresh controller. Without a name only the position is learned; expected
// is the whole list afterwards, and bumps tells whether projectVersion goes up by one.
struct LearnCase {
  const char* what;
  double bar;
  std::optional<std::string> name;
  std::vector<Marker> expected;
  bool bumps;
};

TEST(ControllerMarkers, LearnAddsOrRenamesWithinOneHundredthOfABar) {
  // Bar 5.0 is 0.004 from the first marker and so the same place: a name is filled in, but the
  // stored 5.004 stays. Bar 8.98 is 0.02 from Chorus, which is too far, so it becomes a marker of
  // its own, sorted in between.
  const std::vector<Marker> start = {{"", 5.004}, {"Chorus", 9}};
  const std::vector<LearnCase> cases = {
      {"same place, no name", 5.0, std::nullopt, start, false},
      {"same place, a name", 5.0, "Verse", {{"Verse", 5.004}, {"Chorus", 9}}, true},
      {"new place", 7.0, std::nullopt, {{"", 5.004}, {"", 7}, {"Chorus", 9}}, true},
      {"further away", 8.98, "Pre", {{"", 5.004}, {"Pre", 8.98}, {"Chorus", 9}}, true},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.controller.setMarkers(start);
    // Read after setMarkers(), which bumps the version itself.
    const auto version = rig.controller.projectVersion;
    rig.controller.learn(c.bar, c.name);
    EXPECT_EQ(rig.controller.markers, c.expected) << c.what;
    EXPECT_EQ(rig.controller.projectVersion, version + (c.bumps ? 1 : 0)) << c.what;
  }
}

// The DAW's markers are in rig.daw.markers, while rig.controller.markers starts empty. Whatever a
// test finds in the controller's list was therefore learned, scanned or set by that test.
struct MarkerFixture : ::testing::Test {
  ControllerRig rig;
  void SetUp() override {
    rig.watching = false;
    rig.startWithLogic();
    rig.daw.markers = {{1, "Intro"}, {5, "Verse"}, {9, "Chorus"}};
    // Two longer titles with the same beginning come before "Create Marker", and the plain one is
    // switched off. Adding has to pass over the first two and still accept the third.
    rig.sim.menu.menus = {{"Navigate",
                           {{"Create Marker for Selected Regions", true},
                            {"Create Marker Without Rounding", true},
                            {"Create Marker", false},
                            {"Delete Marker at Playhead Position", false}}}};
  }
  // Moves the playhead and lets 0.1 s pass, so that the controller knows the new position before
  // the test acts on it.
  void at(int bar, int beat = 1) {
    rig.daw.setPosition(bar, beat);
    rig.advance(0.1);
  }
};

TEST_F(MarkerFixture, NextMarkerWhileStoppedLearnsWhereItLanded) {
  at(3);
  rig.controller.run("markerNext");
  rig.advance(0.5);
  EXPECT_EQ(rig.daw.bar(), 9 - 4) << "the DAW went to the next marker";
  // From bar 3 the next marker is Verse at 5. A jump learns only where it landed, so the name
  // stays empty although the DAW has one.
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"", 5.0}}));

  rig.controller.run("markerPrev");
  rig.advance(0.5);
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"", 1.0}, {"", 5.0}}));
}

// Bar 12 is past the last marker at 9, so the jump forward has nowhere to go.
TEST_F(MarkerFixture, JumpsWhilePlayingOrThatGoNowhereLearnNothing) {
  at(12);
  std::optional<bool> moved;
  rig.controller.jumpMarker(true, [&](bool m) { moved = m; });
  rig.advance(0.34);
  // This asks whether the optional is still empty, not whether it holds false. The check after the
  // wait compares the value itself.
  EXPECT_FALSE(moved) << "not reported before the 0.35 s wait is over";
  rig.advance(0.05);
  EXPECT_EQ(moved, false);
  EXPECT_TRUE(rig.controller.markers.empty());

  // From bar 3 a jump does move, to bar 5, so here it is playback alone that keeps the list empty.
  at(3);
  rig.mcu.press(kPlay);
  rig.advance(0.1);
  rig.controller.run("markerNext");
  rig.advance(0.5);
  EXPECT_TRUE(rig.controller.markers.empty());
}

TEST_F(MarkerFixture, NextMarkerOfflineDoesNothing) {
  rig.daw.answerGreeting = false;
  rig.daw.goOffline();
  rig.advance(0.1);
  rig.controller.run("markerNext");
  rig.advance(0.5);
  // The command is dropped, not held back: half a second later no press has reached the DAW.
  EXPECT_TRUE(rig.daw.presses.empty());
}

TEST_F(MarkerFixture, QuietJumpsReportAfterAFurtherPause) {
  at(3);
  std::optional<bool> moved;
  double reportedAt = 0;
  // Taken after at(), which has already used up 0.1 s of simulated time.
  const double start = rig.loop.now();
  rig.controller.jumpMarkerQuietly(true, [&](bool m) {
    moved = m;
    reportedAt = rig.loop.now() - start;
  });
  rig.advance(1);
  EXPECT_EQ(moved, true);
  EXPECT_GE(reportedAt, 0.05);
  // Well under the 0.35 s that jumpMarker() waits. The quiet jump also leaves the marker list
  // alone, even though it moved.
  EXPECT_LT(reportedAt, 0.15);
  EXPECT_TRUE(rig.controller.markers.empty());
}

TEST_F(MarkerFixture, AddingCreatesThroughTheMenuAndLearnsTheNearestBar) {
  rig.sim.trust.trusted = true;
  // Beat 3 is two beats into a bar of four: 12 + 2/4 = 12.5. The half rounds up, so the marker is
  // learned at 13.
  at(12, 3);  // 12.5 bars in 4/4
  rig.controller.run("markerAdd");
  EXPECT_EQ(rig.sim.menu.pressed, std::vector<std::string>{"Create Marker"})
      << "the first title without 'for' or 'Without', even switched off";
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"", 13.0}}));
}

TEST_F(MarkerFixture, AddingAndDeletingNeedTrustAndTheMenuItem) {
  at(9);
  // Two of the three lie within a hundredth of a bar of the playhead, so a deletion that went
  // ahead would show in the count.
  rig.controller.setMarkers({{"Chorus", 9.0}, {"", 9.005}, {"Outro", 17}});
  rig.controller.run("markerAdd");
  rig.controller.run("markerDelete");
  EXPECT_TRUE(rig.sim.menu.pressed.empty()) << "not trusted";
  EXPECT_EQ(rig.controller.markers.size(), 3u);

  // With trust granted, only the missing menu items can stop the commands now.
  rig.sim.trust.trusted = true;
  rig.sim.menu.menus = {{"Navigate", {{"Go to Marker", true}}}};
  rig.controller.run("markerAdd");
  rig.controller.run("markerDelete");
  EXPECT_TRUE(rig.sim.menu.pressed.empty()) << "no such items";
  EXPECT_TRUE(rig.daw.presses.empty()) << "no surface fallback";
  EXPECT_EQ(rig.controller.markers.size(), 3u);
}

// The known markers go even when the press reports failure, so the list must come out the same in
// both passes.
TEST_F(MarkerFixture, DeletingRemovesEveryKnownMarkerAtThePositionWhateverThePressReports) {
  rig.sim.trust.trusted = true;
  at(9);
  for (const bool reports : {true, false}) {
    rig.sim.menu.pressed.clear();
    rig.sim.menu.pressReports = reports;
    // Filled again for each pass, as the deletion empties it in part. Bar 9.005 is within a
    // hundredth of the playhead and goes; 9.02 is not and stays.
    rig.controller.setMarkers({{"Chorus", 9.0}, {"", 9.005}, {"Near", 9.02}, {"Outro", 17}});
    rig.controller.run("markerDelete");
    EXPECT_EQ(rig.sim.menu.pressed, std::vector<std::string>{"Delete Marker at Playhead Position"});
    EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"Near", 9.02}, {"Outro", 17}})) << reports;
  }
}

// ---- Scan ----

TEST_F(MarkerFixture, ScanFindsEveryMarkerNamesThemAndReturnsToTheStartBar) {
  // "Markr 2" is expected back as "Marker 2", while the other names come through unchanged. The
  // start is on beat 2, but only the bar is restored.
  rig.daw.markers = {{1, "Intro"}, {5, "Markr 2"}, {9, "Chorus"}};
  at(7, 2);
  const int changes = rig.changes;
  rig.controller.run("markerScan");
  EXPECT_EQ(rig.controller.busy, "markers");
  EXPECT_GT(rig.changes, changes);

  bool sawMarkerMode = false;
  // Marker mode is on for just part of the scan, so it is sampled every 0.01 s. The limit of 1000
  // steps, 10 s of simulated time, makes a stuck scan fail instead of hanging the test.
  for (int i = 0; i < 1000 && rig.controller.busy; ++i) {
    rig.advance(0.01);
    sawMarkerMode = sawMarkerMode || rig.controller.markerMode;
  }
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_TRUE(sawMarkerMode);
  EXPECT_FALSE(rig.controller.markerMode);
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"Intro", 1.0}, {"Marker 2", 5.0}, {"Chorus", 9.0}}));
  // The controller is free before the DAW has necessarily caught up with the last commands, so the
  // position and the light are checked a little later.
  rig.advance(0.2);
  EXPECT_EQ(rig.daw.bar(), 7) << "back at the start bar";
  EXPECT_EQ(rig.daw.light(0x54), 0) << "out of marker mode";
  // Shift+Marker to enter marker mode, Marker alone to leave it.
  const std::vector<SimDAW::Press> expected = {{0x54, {0x46}}, {0x54, {}}};
  std::vector<SimDAW::Press> markerPresses;
  for (const auto& p : rig.daw.presses)
    if (p.note == 0x54) markerPresses.push_back(p);
  EXPECT_EQ(markerPresses, expected);
}

// Default names count the markers in the order of their bars, from 1; they do not use the bar
// number.
TEST_F(MarkerFixture, WithoutMarkerModeTheFoundPositionsGetDefaultNames) {
  rig.daw.markers = {{3, "Verse"}, {7, "Chorus"}};
  at(2);
  // A DAW that does not enter marker mode: the Marker light never comes on.
  rig.daw.setLight(0x54, 0);
  rig.controller.run("markerScan");
  // Ignore Shift+Marker by turning marker mode off again as soon as the DAW enters it.
  for (int i = 0; i < 10000 && rig.controller.busy; ++i) {
    if (rig.daw.light(0x54)) rig.daw.setLight(0x54, 0);
    // Steps of 1 ms keep the light from staying on long enough to pass for marker mode.
    rig.advance(0.001);
  }
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"Marker 1", 3.0}, {"Marker 2", 7.0}}));
}

TEST_F(MarkerFixture, ScanStopsWhenAJumpGoesBackToAnEarlierMarker) {
  rig.daw.markers = {{3, "Verse"}, {7, "Chorus"}};
  // With wrapping on, the jump after bar 7 lands on 3 again. Without a check for going backwards
  // the scan would circle between the two markers.
  rig.daw.markersWrap = true;
  at(5);
  rig.controller.run("markerScan");
  for (int i = 0; i < 2000 && rig.controller.busy; ++i) rig.advance(0.01);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_EQ(rig.controller.markers, (std::vector<Marker>{{"Verse", 3.0}, {"Chorus", 7.0}}));
  rig.advance(0.2);
  EXPECT_EQ(rig.daw.bar(), 5);
}

TEST_F(MarkerFixture, ScanIsRefusedWhilePlayingOrBusy) {
  at(3);
  // Another job's name in busy has to survive: the scan neither replaces nor clears it.
  rig.controller.busy = "retake";
  rig.controller.run("markerScan");
  EXPECT_EQ(rig.controller.busy, "retake");
  rig.controller.busy.reset();

  rig.mcu.press(kPlay);
  rig.advance(0.1);
  // Drops the Play press from the log, so that an empty log means the scan sent nothing.
  rig.daw.presses.clear();
  rig.controller.run("markerScan");
  rig.advance(1);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_TRUE(rig.daw.presses.empty());
}

TEST_F(MarkerFixture, ScanStopsAtSixtyFourMarkers) {
  rig.daw.markers.clear();
  // Seventy markers at bars 2 to 71. The 64th is at 2 + 63 = 65, which is where the scan has to
  // end.
  for (int i = 0; i < 70; ++i) {
    rig.daw.markers.push_back({2.0 + i, "M" + std::to_string(i)});
  }
  at(1);
  rig.controller.run("markerScan");
  for (int i = 0; i < 20000 && rig.controller.busy; ++i) rig.advance(0.01);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_EQ(rig.controller.markers.size(), 64u);
  EXPECT_EQ(rig.controller.markers.back().bar, 65.0);
}

}  // namespace
}  // namespace kestrova
