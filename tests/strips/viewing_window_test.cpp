// The watch's viewing window: recorded for 20 s, cut to eight strips, brought onto the strips far end first,
// and a blank surface nudged at most once per 5 s.

#include <gtest/gtest.h>

#include <limits>

#include "strip_world.h"

namespace kestrova::test {
namespace {

using Moves = std::vector<std::string>;

struct Twenty : ::testing::Test, StripWorld {
  void SetUp() override { startWith(bandOf(20)); }
  void showFrom(int offset) {
    daw.setOffset(offset);
    advance(0.5);
    ASSERT_EQ(controller.strictOffset(), offset);
  }
  const std::optional<ViewingWindow::Viewing>& viewing() const { return controller.strips.window.viewing; }
};

TEST_F(Twenty, InvalidWindowsChangeNothing) {
  for (auto [first, last] : {std::pair{0LL, 5LL}, {5, 3}, {-2, 4}}) {
    controller.view(first, last);
    EXPECT_FALSE(viewing()) << first << " " << last;
  }
}

TEST_F(Twenty, AWindowIsCutToEightStrips) {
  showFrom(0);
  controller.view(1, 20);
  ASSERT_TRUE(viewing());
  EXPECT_EQ(viewing()->first, 1);
  EXPECT_EQ(viewing()->last, 8);
  controller.view(19, 4000000000LL);  // no track of that number has a strip: kept as asked, within int
  EXPECT_EQ(viewing()->last, std::numeric_limits<int>::max());
}

TEST_F(Twenty, BringsTheWholeWindowOntoTheStrips) {
  struct Case {
    int offset;
    int first;
    int last;
    Moves moves;
    int offsetAfter;
  };
  const Case cases[] = {
      {0, 3, 6, {}, 0},
      {0, 12, 15, {"CR", "CR", "CR", "CR", "CR", "CR", "CR"}, 7},  // 15 onto the last strip, then 12 is there
      {12, 3, 6, {"BL", "CL", "CL"}, 2},                           // 3 onto the first strip, then 6 is there
      {0, 17, 20, {"BR", "CR", "CR", "CR", "CR"}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", window " << c.first << "-" << c.last);
    showFrom(c.offset);
    const std::size_t from = daw.presses.size();
    controller.view(c.first, c.last);
    settle();
    EXPECT_EQ(bankMoves(from), c.moves);
    EXPECT_EQ(daw.offset(), c.offsetAfter);
  }
}

TEST_F(Twenty, AnOldWindowNoLongerMovesTheStrips) {
  showFrom(0);
  controller.view(3, 6);
  advance(21);
  showFrom(12);
  const std::size_t from = daw.presses.size();
  controller.strips.window.showViewing();
  settle();
  EXPECT_TRUE(bankMoves(from).empty());
}

TEST_F(Twenty, ATrackCommandRestoresACurrentWindow) {
  showFrom(0);
  controller.view(1, 8);
  controller.track(20, "mute", true);
  settle();
  EXPECT_TRUE(daw.channels()[19].mute);
  EXPECT_EQ(daw.offset(), 12);
  advance(1.5);
  settle();
  EXPECT_EQ(daw.offset(), 0);
}

TEST(ViewingWindow, AnEndWithoutAStripGivesWayToTheNearestTrackInsideTheWindowThatHasOne) {
  struct Case {
    const char* what;
    int first;
    int last;
    Moves moves;
    int offsetAfter;
  };
  const Case cases[] = {
      // Track 12 is a folder: the window's last track with a strip is 11 (position 10).
      {"last end without a strip", 9, 12, {"CR", "CR", "CR"}, 3},
      // Its first track with a strip is 13 (position 11); 15 (position 13) goes onto the last strip.
      {"first end without a strip", 12, 15, {"CR", "CR", "CR", "CR", "CR", "CR"}, 6},
      {"no track of the window has a strip", 12, 12, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StripWorld world;
    auto names = bandOf(20);
    names[11] = "/" + names[11];
    world.startWith(names);
    world.daw.setOffset(0);
    world.advance(0.5);
    ASSERT_EQ(world.controller.strictOffset(), 0);
    const std::size_t from = world.daw.presses.size();
    world.controller.view(c.first, c.last);
    world.settle();
    EXPECT_EQ(world.bankMoves(from), c.moves);
    EXPECT_EQ(world.daw.offset(), c.offsetAfter);
  }
}

TEST(ViewingWindow, ABlankSurfaceIsNudgedAtMostOncePerFiveSeconds) {
  StripWorld world;
  world.daw.setMixer({});
  world.sim.ax.standing = ControllerRig::projectWith("Song", {"Kick", "Snare"});
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  world.advance(6);
  const std::size_t from = world.daw.presses.size();
  const double start = world.loop.now();
  world.controller.view(1, 2);
  ASSERT_EQ(world.bankMoves(from), Moves{"CR"});
  world.advance(0.2);
  EXPECT_EQ(world.bankMoves(from), Moves{"CR"});
  world.advance(0.1);
  EXPECT_EQ(world.bankMoves(from), (Moves{"CR", "CL"}));
  world.advance(1);  // the second look found the surface still blank, within 5 s of the nudge
  EXPECT_EQ(world.bankMoves(from), (Moves{"CR", "CL"}));
  world.advance(start + 5.05 - world.loop.now());
  world.controller.strips.window.showViewing();
  EXPECT_EQ(world.bankMoves(from), (Moves{"CR", "CL", "CR"}));
}

}  // namespace
}  // namespace kestrova::test
