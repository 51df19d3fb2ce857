// Strip jobs over the simulated DAW's forty channels: the bank moves toward a track, retries, the queue's
// order, replacement and staleness, and the activity log lines.

#include <gtest/gtest.h>

#include "strip_world.h"

namespace kestrova::test {
namespace {

using Moves = std::vector<std::string>;

struct Forty : ::testing::Test, StripWorld {
  // The walk leaves the bank on its last page; the tests start from the first.
  void SetUp() override {
    startWith(bandOf(40));
    showFrom(0);
  }
  // Banks the DAW itself (as a user would) and lets the surface catch up.
  void showFrom(int offset) {
    daw.setOffset(offset);
    advance(0.5);
    ASSERT_EQ(controller.strictOffset(), offset);
  }
};

struct MoveCase {
  int offset;
  int n;
  Moves moves;
  std::optional<int> strip;  // where the mute press lands; none when the job gives up
};

TEST_F(Forty, MovesTowardTheTrack) {
  const std::vector<MoveCase> cases = {
      {0, 3, {}, 2},
      {0, 13, {"CR", "CR", "CR", "CR", "CR"}, 7},        // d = 12: single steps, ending on the last strip
      {0, 21, {"BR", "CR", "CR", "CR", "CR", "CR"}, 7},  // d = 20: a bank, then single steps
      {0, 24, {"BR", "CR", "CR", "CR", "CR", "CR", "CR", "CR"}, std::nullopt},  // d = 23: eight tries are not enough
      {16, 14, {"CL", "CL", "CL"}, 0},                                          // three to the left
      {16, 7, {"BL", "CL", "CL"}, 0},                                           // ten to the left
      {30, 1, {"BL", "BL", "BL", "CL", "CL", "CL", "CL", "CL"}, std::nullopt},
      {32, 40, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", track " << c.n);
    showFrom(c.offset);
    controller.strips.mapper.lastMapped = loop.now();  // no new walk after a failure: only the job's moves here
    const std::size_t from = daw.presses.size();
    controller.track(c.n, "mute", std::nullopt);
    settle();
    EXPECT_EQ(bankMoves(from), c.moves);
    std::vector<std::uint8_t> strips;
    for (std::size_t i = from; i < daw.presses.size(); ++i)
      if (daw.presses[i].note >= button::mute1 && daw.presses[i].note < button::mute1 + 8)
        strips.push_back(daw.presses[i].note - button::mute1);
    if (c.strip) {
      EXPECT_EQ(strips, std::vector<std::uint8_t>{static_cast<std::uint8_t>(*c.strip)});
      EXPECT_TRUE(daw.channels()[c.n - 1].mute);
      daw.setChannel(c.n - 1, {.name = daw.channels()[c.n - 1].name});  // unmuted for the next case
    } else {
      EXPECT_TRUE(strips.empty());
      EXPECT_TRUE(activity().back().starts_with(" \u21B3 couldn't bring track " + std::to_string(c.n) + " onto"))
          << activity().back();
    }
  }
}

TEST_F(Forty, ATrackAlreadyOnAStripIsPressedWithinTheCall) {
  const std::size_t from = daw.presses.size();
  controller.track(3, "mute", true);
  ASSERT_EQ(daw.presses.size(), from + 1);
  EXPECT_EQ(daw.presses.back().note, button::mute1 + 2);
  EXPECT_EQ(activity().back(), " \u21B3 pressed mute on strip 2 (offset 0, LCD HiHat1)");
  EXPECT_TRUE(controller.strips.commands.justPressed.contains("3 mute"));
}

TEST_F(Forty, TheSameCommandTwiceBeforeTheDAWAnswersIsPressedOnce) {
  daw.latency = 1.5;  // a slow DAW: its light comes long after the second request
  controller.track(3, "mute", true);
  advance(1.0);
  controller.track(3, "mute", true);
  EXPECT_EQ(activity().back(), " \u21B3 skipped: Logic already mute on (strip 2)");
  EXPECT_EQ(pressCount(button::mute1 + 2), 1);

  // The opposite wish is pressed again at once, whatever the light says yet.
  advance(0.2);
  controller.track(3, "mute", false);
  EXPECT_EQ(pressCount(button::mute1 + 2), 2);
  advance(3);
  EXPECT_FALSE(daw.channels()[2].mute);
  EXPECT_EQ(mcu.surface.lights[button::mute1 + 2], 0);
}

TEST_F(Forty, AMuteWhoseLightIsAlreadyOnIsSkipped) {
  controller.track(5, "mute", std::nullopt);  // toggles: muted in the DAW
  advance(0.5);
  ASSERT_EQ(mcu.surface.lights[button::mute1 + 4], 0x7F);
  watching = false;  // no reads of its own from the controller's timer
  const int reads = sim.ax.reads;
  controller.track(5, "mute", true);
  EXPECT_EQ(activity().back(), " \u21B3 skipped: Logic already mute on (strip 4)");
  EXPECT_EQ(pressCount(button::mute1 + 4), 1);
  advance(0.35);
  EXPECT_EQ(sim.ax.reads, reads + 1) << "a skip still reads the project";
}

TEST_F(Forty, ADimMuteLightIsNotAMuteButAnySoloOrRecLightIsOn) {
  struct Case {
    const char* word;
    std::uint8_t light;
    std::uint8_t value;
    bool pressed;  // asking for "on"
  };
  const Case cases[] = {
      {"mute", button::mute1 + 1, 0x01, true},  // muted by another track's solo only
      {"mute", button::mute1 + 1, 0x7F, false},  {"solo", button::solo1 + 1, 0x01, false},
      {"rec", button::recArm1 + 1, 0x01, false}, {"rec", button::recArm1 + 1, 0x00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.word << " light " << int(c.value));
    controller.strips.commands.justPressed.clear();
    daw.setLight(c.light, c.value);
    advance(0.05);
    const std::size_t from = daw.presses.size();
    controller.track(2, c.word, true);
    EXPECT_EQ(daw.presses.size() - from, c.pressed ? 1u : 0u);
    advance(0.5);
  }
}

TEST_F(Forty, ForegroundJobsGoFirstReplaceTheirKeyAndGoStaleAfterThreeSeconds) {
  daw.latency = 0.6;                                         // every bank move takes its time
  controller.withStrip(40, true, std::nullopt, [](int) {});  // far away: many moves
  ASSERT_TRUE(controller.strips.jobs.stripMoving);
  controller.track(12, "solo", std::nullopt);
  controller.track(13, "mute", true);
  controller.track(13, "mute", false);  // the same key: replaces the one before
  const auto& queue = controller.strips.jobs.stripJobs;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].key, "13 mute");
  settle();
  EXPECT_TRUE(logged(" \u21B3 dropped track 12 12 solo: waited too long"));
  EXPECT_TRUE(logged(" \u21B3 dropped track 13 13 mute: waited too long"));
  EXPECT_EQ(pressCount(button::solo1 + 3), 0);
}

TEST_F(Forty, AQueuedForegroundJobRunsBeforeABackgroundOneQueuedEarlier) {
  std::vector<int> ran;
  controller.withStrip(20, false, std::string("first"), [&](int) { ran.push_back(20); });
  ASSERT_TRUE(controller.strips.jobs.stripMoving) << "track 20 needs the bank to move";
  controller.withStrip(35, true, std::nullopt, [&](int) { ran.push_back(35); });
  controller.withStrip(3, false, std::string("second"), [&](int) { ran.push_back(3); });
  ASSERT_EQ(controller.strips.jobs.stripJobs.size(), 2u);
  settle();
  EXPECT_EQ(ran, (std::vector<int>{20, 3, 35}));
}

TEST_F(Forty, ANewerBackgroundWishReplacesTheQueuedOnes) {
  daw.latency = 0.6;
  std::vector<int> ran;
  controller.withStrip(40, true, std::nullopt, [&](int) { ran.push_back(40); });
  controller.withStrip(20, true, std::nullopt, [&](int) { ran.push_back(20); });
  controller.withStrip(30, true, std::nullopt, [&](int) { ran.push_back(30); });
  ASSERT_EQ(controller.strips.jobs.stripJobs.size(), 1u);
  settle();
  EXPECT_EQ(ran, (std::vector<int>{40, 30}));
}

TEST_F(Forty, StripsThatFitNoOffsetAreRetriedEightTimesThenLogged) {
  daw.writeLCD(0, std::string(56, 'z'));  // names that fit no track
  advance(0.5);
  ASSERT_FALSE(controller.strictOffset());
  const double start = loop.now();
  const std::size_t from = daw.presses.size();
  controller.track(20, "mute", true);
  while (!logged(" \u21B3 couldn't bring track 20 onto the strips (offset 0)") && loop.now() < start + 10)
    advance(0.05);
  EXPECT_NEAR(loop.now() - start, 2.4, 0.06);
  EXPECT_TRUE(bankMoves(from).empty()) << "no bank press without an offset";
}

// A host that has just come online (Ardour's surface of a session it has just opened) draws its names seconds
// later: a command given meanwhile waits for them instead of spending its eight tries.
TEST_F(Forty, AJobWaitsForTheNamesOfAHostThatHasJustComeOnline) {
  daw.answerGreeting = false;
  daw.goOffline();
  advance(1);
  ASSERT_FALSE(controller.mcu.online);
  daw.writeLCD(0, std::string(56, ' '));  // the host is back, its names not yet drawn
  advance(0.1);
  ASSERT_TRUE(controller.mcu.online);
  ASSERT_FALSE(controller.strictOffset());
  controller.strips.mapper.lastMapped = loop.now();  // no walk meanwhile: only the job's patience here
  controller.track(3, "mute", true);
  advance(5);
  EXPECT_FALSE(daw.channels()[2].mute);
  daw.connect();  // now it draws
  settle();
  EXPECT_TRUE(daw.channels()[2].mute);
  EXPECT_FALSE(logged(" \u21B3 couldn't bring track 3 onto the strips (offset -)")) << activity().back();
}

TEST(StripJobs, ACommandThatWaitedForAWalkCountsItsWaitFromTheWalksEnd) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(24)));
  world.syncReader();
  world.startWithLogic();
  world.advance(2);
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  const double asked = world.loop.now();
  world.controller.track(20, "mute", true);
  world.waitForWalk();
  ASSERT_GT(world.loop.now() - asked, 3.0) << "the walk outlasted a job's patience";
  EXPECT_TRUE(world.daw.channels()[19].mute);
  EXPECT_FALSE(world.logged(" \u21B3 dropped track 20 20 mute: waited too long"));
}

TEST(StripJobs, AJobForATrackTheNewMapLeavesOutIsSkippedWhenItsTurnComes) {
  StripWorld world;
  world.startWith(bandOf(24));
  // Track 20 becomes a folder in the DAW; the walk that finds out is under way when the commands come.
  auto mixer = mixerOf(bandOf(24));
  mixer[19].hidden = true;
  world.daw.setMixer(mixer);
  world.controller.mapStrips();
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  world.controller.track(20, "mute", true);
  world.controller.track(3, "solo", true);
  world.waitForWalk();
  EXPECT_EQ(world.stripMap().size(), 23u);
  EXPECT_TRUE(world.logged(" \u21B3 track 20 has no strip of its own: skipped"));
  EXPECT_FALSE(world.daw.channels()[19].mute);
  EXPECT_TRUE(world.daw.channels()[2].solo) << "the command behind it is not lost";
}

TEST(StripJobs, WithoutAMapATrackThatCouldNotBeReachedIsSkippedUntilTheTrackListChanges) {
  StripWorld world;
  world.daw.setMixer(mixerOf({"Kick", "Snare"}));
  // The reader's names and the surface's do not agree: no map, and no offset either.
  world.sim.ax.standing = ControllerRig::projectWith("Song", {"Bass", "Snare", "Organ"});
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  world.advance(11);  // so that a failure does not walk again at once
  world.controller.track(3, "mute", true);
  world.settle();
  EXPECT_TRUE(world.controller.strips.jobs.unreachable.contains(3));
  world.controller.track(3, "mute", true);
  EXPECT_EQ(world.activity().back(), " \u21B3 track 3 has no strip of its own: skipped");

  world.sim.ax.standing = ControllerRig::projectWith("Song", {"Kick", "Snare"});
  world.advance(10);  // read once the walk that the failure started has ended
  EXPECT_TRUE(world.controller.strips.jobs.unreachable.empty());
}

}  // namespace
}  // namespace kestrova::test
