// The strip map walk over the simulated DAW's mixer: from the first channel, page by page, the one-channel
// phase, lining the names up with the project's tracks, and walking again when the strips stop fitting.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "strip_world.h"

namespace kestrova::test {
namespace {

using Moves = std::vector<std::string>;

struct WalkCase {
  const char* what;
  std::vector<std::string> mixer;
  bool wholeBanks;
  Moves moves;  // every bank and channel press of the walk
  std::vector<int> map;
};

TEST(StripWalk, WalksFromTheFirstChannelToTheLastAndLinesTheNamesUp) {
  const Moves toStart = {"BL", "BL", "CL", "CL"};  // two presses in a row that move nothing end each phase
  auto after = [&](Moves more) {
    Moves all = toStart;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<WalkCase> cases = {
      {"five channels: one page with blanks, no Bank Right", bandOf(5), false, toStart, numbers(1, 5)},
      {"twelve channels: the second page overlaps the first by four", bandOf(12), false,
       after({"BR", "BR", "BR", "CR"}), numbers(1, 12)},
      {"Bank Right only by whole banks: one channel at a time from there", bandOf(12), true,
       after({"BR", "BR", "CR", "CR", "CR", "CR", "CR", "CR"}), numbers(1, 12)},
      {"a folder track has no strip", {"Kick", "Snare", "/Folder", "Bass"}, false, toStart, {1, 2, 4}},
      {"eight channels exactly", bandOf(8), false, after({"BR", "BR", "CR"}), numbers(1, 8)},
      {"forty channels, two of them folders",
       [] {
         auto names = bandOf(40);
         names[9] = "/" + names[9];
         names[30] = "/" + names[30];
         return names;
       }(),
       false, after({"BR", "BR", "BR", "BR", "BR", "BR", "CR"}),
       [] {
         auto m = numbers(1, 40);
         std::erase(m, 10);
         std::erase(m, 31);
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StripWorld world;
    world.daw.wholeBanks = c.wholeBanks;
    world.startWith(c.mixer);
    EXPECT_EQ(world.bankMoves(), c.moves);
    EXPECT_EQ(world.stripMap(), c.map);
    std::string line = "strip map:";
    for (int n : c.map) line += " " + std::to_string(n);
    EXPECT_TRUE(world.logged(line)) << line;
  }
}

TEST(StripWalk, StartsFromWhereverTheBankIs) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(30)));
  world.daw.setOffset(19);
  world.syncReader();
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  // 19 -> 11 -> 3 -> 0 by banks, then back up by banks to the last (22), which overlaps the page at 16 by two.
  EXPECT_EQ(world.bankMoves(), (Moves{"BL", "BL", "BL", "BL", "BL", "CL", "CL", "BR", "BR", "BR", "BR", "BR", "CR"}));
  EXPECT_EQ(world.stripMap(), numbers(1, 30));
}

TEST(StripWalk, FolderTrackIsShownAsHavingNoStripAndItsCommandsAreSkipped) {
  StripWorld world;
  world.startWith({"Kick", "Snare", "/Folder", "Bass"});
  const auto tracks = world.controller.projectSnapshot().at("tracks").as_array();
  EXPECT_EQ(tracks[2].at("x"), true);
  EXPECT_EQ(tracks[3].at("x"), false);

  const std::size_t pressed = world.daw.presses.size();
  world.controller.track(3, "mute", true);
  EXPECT_EQ(world.activity().back(), " \u21B3 track 3 has no strip of its own: skipped");
  // Bass, on the third strip, is track 4.
  world.controller.track(4, "solo", std::nullopt);
  ASSERT_EQ(world.daw.presses.size(), pressed + 1);
  EXPECT_EQ(world.daw.presses.back().note, button::solo1 + 2);
  EXPECT_TRUE(world.daw.channels()[3].solo);
}

TEST(StripWalk, ACommandThatWaitedForTheWalkRunsAfterItEvenWhenTheSelectedTrackHasNoStrip) {
  StripWorld world;
  world.daw.setMixer(mixerOf({"Kick", "Snare", "/Folder", "Bass"}));
  world.daw.select(2);  // the folder track
  world.syncReader();
  world.startWithLogic();
  while (world.bankMoves().size() < 4 && world.loop.now() < 30) world.advance(0.05);  // the walk's last press
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  world.controller.track(4, "solo", true);
  EXPECT_EQ(world.controller.strips.jobs.stripJobs.size(), 1u);
  world.waitForWalk();
  EXPECT_EQ(world.stripMap(), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(world.daw.channels()[3].solo);
}

TEST(StripWalk, NamesThatDoNotLineUpAreLoggedPageByPage) {
  StripWorld world;
  world.daw.setMixer(mixerOf({"Kick", "Snare", "Bass"}));
  Project p = ControllerRig::projectWith("Song", {"Kick", "Snare", "Organ"});
  world.sim.ax.standing = p;
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  EXPECT_FALSE(world.controller.strips.fitting.stripMap);
  EXPECT_TRUE(world.logged("strip map: couldn't line up (Kick,Snare,Bass,,,,,)"));
}

TEST(StripWalk, AMapThatFitsNoStripsKeepsTheOldOne) {
  StripWorld world;
  world.daw.setMixer({});  // the DAW shows no channels at all
  world.sim.ax.standing = ControllerRig::projectWith("Song", {"Kick", "Snare"});
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  EXPECT_FALSE(world.controller.strips.fitting.stripMap);
  EXPECT_TRUE(world.logged("strip map [] doesn't fit the strips now: kept the old one"));

  // With an old map there: it stays as it was.
  StripWorld mapped;
  mapped.startWith(bandOf(12));
  const std::vector<int> old = mapped.stripMap();
  ASSERT_EQ(old, numbers(1, 12));
  mapped.daw.setMixer({});
  mapped.controller.strips.mapper.mapStrips();
  mapped.waitForWalk();
  EXPECT_EQ(mapped.stripMap(), old);
  EXPECT_TRUE(mapped.logged("strip map [] doesn't fit the strips now: kept the old one"));
}

TEST(StripWalk, NoPressWhileRecordingAndAgainEveryTwoSeconds) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(12)));
  world.syncReader();
  world.daw.setLight(button::play, 0x7F);
  world.daw.setLight(button::record, 0x7F);
  world.startWithLogic();
  world.advance(10);
  EXPECT_TRUE(world.bankMoves().empty());
  EXPECT_FALSE(world.controller.strips.mapper.mapping);

  world.daw.setLight(button::record, 0);
  world.advance(2.0);
  EXPECT_TRUE(world.controller.strips.mapper.mapping);
  world.waitForWalk();
  EXPECT_EQ(world.stripMap(), numbers(1, 12));
}

TEST(StripWalk, StripsThatStopFittingAreWalkedAgainAfterTwoSecondsAtMostEveryTen) {
  StripWorld world;
  world.startWith({"Kick", "Snare", "Bass"});
  const double mapped = world.controller.strips.mapper.lastMapped;
  ASSERT_EQ(world.stripMap(), numbers(1, 3));

  // The channels are reordered in the DAW's mixer; the project read has not caught up.
  world.daw.setMixer(mixerOf({"Snare", "Kick", "Bass"}));
  const std::size_t walked = world.daw.presses.size();
  world.advance(0.05);
  const auto since = world.controller.strips.mapper.misfitSince;
  ASSERT_TRUE(since);
  world.advance(2.0);
  EXPECT_TRUE(world.bankMoves(walked).empty()) << "misfit for 2 s only";

  while (!world.logged("strips don't fit the map: walking them again") && world.loop.now() < mapped + 30)
    world.advance(0.1);
  EXPECT_GT(world.loop.now() - *since, 2.0);
  EXPECT_GT(world.loop.now() - mapped, 10.0);
  world.waitForWalk();
  EXPECT_TRUE(world.logged("strip map: couldn't line up (Snare,Kick,Bass,,,,,)"));
  EXPECT_EQ(world.stripMap(), numbers(1, 3)) << "a failed walk keeps the map";
}

TEST(StripWalk, AWalkThatCouldNotLineTheStripsUpIsNotRepeatedForTheSameTracks) {
  StripWorld world;
  world.startWith({"Kick", "Snare", "Bass"});
  // Reordered in the DAW while no watch looks: no project read catches up.
  world.watching = false;
  world.daw.setMixer(mixerOf({"Snare", "Kick", "Bass"}));
  world.advance(60);
  EXPECT_EQ(world.count("strips don't fit the map: walking them again"), 1);
  EXPECT_EQ(world.count("strip map: couldn't line up (Snare,Kick,Bass,,,,,)"), 1);

  // A watch arrives: its read shows the new order, and the strips are walked for it.
  world.syncReader();
  world.watching = true;
  world.advance(3);
  world.waitForWalk();
  EXPECT_EQ(world.count("strip map: 1 2 3"), 2);
  EXPECT_EQ(world.controller.strictOffset(), 0);
}

TEST(StripWalk, ATrackListThatChangesDuringAWalkIsWalkedAgainAfterIt) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(12)));
  world.syncReader();
  world.startWithLogic();
  while (world.bankMoves().size() < 5 && world.loop.now() < 30) world.advance(0.05);  // the first Bank Right
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  // A track is added at the top; a read that was under way when the walk began brings it in.
  auto names = bandOf(12);
  names.insert(names.begin(), "Cowbell");
  world.daw.setMixer(mixerOf(names));
  world.syncReader();
  world.controller.setProject(world.projectOfMixer());
  world.waitForWalk();
  EXPECT_EQ(world.stripMap(), numbers(1, 13));
}

TEST(StripWalk, WhileRecordingAMisfitAsksForOneWalkAndGetsItWhenRecordingStops) {
  StripWorld world;
  world.startWith({"Kick", "Snare", "Bass"});
  world.advance(11);
  world.daw.setLight(button::play, 0x7F);
  world.daw.setLight(button::record, 0x7F);
  world.daw.setMixer(mixerOf({"Snare", "Kick", "Bass"}));
  const std::size_t from = world.daw.presses.size();
  world.advance(30);
  EXPECT_TRUE(world.bankMoves(from).empty());
  EXPECT_EQ(world.count("strips don't fit the map: walking them again"), 1);

  world.daw.setLight(button::record, 0);
  world.daw.setLight(button::play, 0);
  world.advance(2.5);
  world.waitForWalk();
  world.advance(30);
  EXPECT_EQ(world.count("strip map: couldn't line up (Snare,Kick,Bass,,,,,)"), 1);
}

TEST(StripWalk, ALowerLineThatNeverSettlesDoesNotHoldTheWalkForever) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(12)));
  world.syncReader();
  // Some hosts write values on the lower line all the time while playing.
  int tick = 0;
  auto values = world.loop.every(0.05, [&] { world.daw.writeLCD(56, std::to_string(tick++)); });
  world.startWithLogic();
  world.advance(2);
  world.waitForWalk();
  EXPECT_EQ(world.stripMap(), numbers(1, 12));
  values.cancel();
}

TEST(StripWalk, CheckClearsTheMisfitWithoutAMapOrDuringAWalk) {
  StripWorld world;
  world.startWith({"Kick", "Snare", "Bass"});
  world.daw.setMixer(mixerOf({"Snare", "Kick", "Bass"}));
  world.advance(0.05);
  ASSERT_TRUE(world.controller.strips.mapper.misfitSince);
  world.controller.strips.mapper.mapping = true;
  world.controller.checkMap();
  EXPECT_FALSE(world.controller.strips.mapper.misfitSince);
  world.controller.strips.mapper.mapping = false;
  world.controller.strips.fitting.stripMap.reset();
  world.controller.checkMap();
  EXPECT_FALSE(world.controller.strips.mapper.misfitSince);
}

TEST(StripWalk, ProjectReadsWaitForTheWalkAndTheSelectedTrackComesBackAfterIt) {
  StripWorld world;
  world.daw.setMixer(mixerOf(bandOf(20)));
  world.daw.select(2);
  world.syncReader();
  world.startWithLogic();
  world.advance(2);
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  const int reads = world.sim.ax.reads;
  world.controller.readProject(true);
  EXPECT_EQ(world.sim.ax.reads, reads);
  world.waitForWalk();
  // The walk ended on the last page (12); the selected track (3) is brought back, onto the first strip.
  const Moves moves = world.bankMoves();
  ASSERT_GE(moves.size(), 3u);
  EXPECT_EQ(Moves(moves.end() - 3, moves.end()), (Moves{"BL", "CL", "CL"}));
  EXPECT_EQ(world.daw.offset(), 2);
  EXPECT_EQ(world.controller.strictOffset(), 2);
}

}  // namespace
}  // namespace kestrova::test
