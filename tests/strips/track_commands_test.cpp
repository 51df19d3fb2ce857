// Track and mixer commands against the simulated DAW: the buttons pressed and what the DAW does with them.

#include <gtest/gtest.h>

#include "strip_world.h"
#include "strips/values.h"

namespace kestrova::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The assertions fix the ground the tests stand on: at offset 0, track n sits on zero-based strip
// n - 1 for tracks 1 to 8, while tracks 9 to 12 need a bank move first.
struct Band : ::testing::Test, StripWorld {
  // Twelve channels from the first, the fourth (track 4) selected: it sits on strip 3.
  void SetUp() override {
    startWith(bandOf(12), 3);
    // The walk and the selected track may leave the bank elsewhere, so it is set by hand; the half
    // second lets the controller read the new offset from the strips.
    daw.setOffset(0);
    advance(0.5);
    ASSERT_EQ(controller.strictOffset(), 0);
    ASSERT_EQ(controller.selectedStrip(), 3);
  }
};

TEST_F(Band, PressTable) {
  struct Case {
    const char* word;
    Bytes bytes;  // for track 3, on strip 2, with no on value
  };
  // A press is a note-on with velocity 0x7F and its release the same note with 0x00. The note is
  // the row's first note plus the strip: mute 0x10 + 2 = 0x12, solo 0x08 + 2 = 0x0A. For input,
  // 0x46 goes down before the record note and comes up after it, so the order of the bytes
  // matters.
  const Case cases[] = {
      {"mute", {0x90, 0x12, 0x7F, 0x90, 0x12, 0x00}},
      {"solo", {0x90, 0x0A, 0x7F, 0x90, 0x0A, 0x00}},
      {"rec", {0x90, 0x02, 0x7F, 0x90, 0x02, 0x00}},
      {"input", {0x90, 0x46, 0x7F, 0x90, 0x02, 0x7F, 0x90, 0x02, 0x00, 0x90, 0x46, 0x00}},
      {"wobble", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    clearSent();
    controller.track(3, c.word, std::nullopt);
    EXPECT_EQ(sent(), c.bytes);
    // The strip in the log counts from 0, and the line is written even for a word that sends
    // nothing.
    EXPECT_EQ(activity().back(), std::string(" \u21B3 pressed ") + c.word + " on strip 2 (offset 0, LCD HiHat1)");
    advance(2);  // the selected track is put back: it is on the strips already
  }
  // Rec was switched on by the third case and must survive the fourth, which presses the same note
  // 0x02 with 0x46 held.
  const auto& ch = daw.channels()[2];
  EXPECT_TRUE(ch.mute);
  EXPECT_TRUE(ch.solo);
  EXPECT_TRUE(ch.rec);
  EXPECT_TRUE(ch.input);
  EXPECT_EQ(mcu.surface.lights[button::mute1 + 2], 0x7F);
  EXPECT_EQ(mcu.surface.lights[button::solo1 + 2], 0x7F);
  EXPECT_EQ(mcu.surface.lights[button::recArm1 + 2], 0x7F);
}

TEST_F(Band, FirstLineSaysWhatWasAskedAndIgnoredCommandsStopThere) {
  controller.track(99, "mute", true);
  EXPECT_EQ(activity().back(), " \u21B3 ignored: no track 99");
  EXPECT_EQ(activity()[activity().size() - 2], "track 99 mute on=1 offset=0 viewing=false");
}

// A command given while the surface is offline (the project known before it comes online) waits for the surface
// and then runs; when the surface stays away past the wait, the log says it was not done.
TEST_F(Band, CommandsGivenWhileOfflineRunOnceTheSurfaceIsBack) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> command;
    double backAfter;  // seconds until the DAW answers the greeting again; negative: never
    std::function<bool(const SimDAW&)> done;
  };
  // Fader and automation act on the selected track 4, hence channel index 3. In the last case done
  // means that the mute was never set.
  const Case cases[] = {
      {"mute far right", [](Controller& c) { c.track(12, "mute", true); }, 3,
       [](const SimDAW& d) { return d.channels()[11].mute; }},
      {"solo on the strips", [](Controller& c) { c.track(2, "solo", std::nullopt); }, 7,
       [](const SimDAW& d) { return d.channels()[1].solo; }},
      {"fader", [](Controller& c) { c.faderToUnity(); }, 3,
       [](const SimDAW& d) { return d.channels()[3].fader == unityFader(); }},
      {"automation", [](Controller& c) { c.automation("write"); }, 3,
       [](const SimDAW& d) { return d.channels()[3].automation == "write"; }},
      {"never back", [](Controller& c) { c.track(12, "mute", true); }, -1,
       [](const SimDAW& d) { return !d.channels()[11].mute; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own world, since going offline and leftover jobs would carry over into
    // the next.
    StripWorld world;
    world.startWith(bandOf(12), 3);
    world.daw.setOffset(0);
    world.advance(0.5);
    // Greetings must go unanswered before the surface drops, or it could come straight back
    // online.
    world.daw.answerGreeting = false;
    world.daw.goOffline();
    world.advance(0.1);
    ASSERT_FALSE(world.mcu.online);
    c.command(world.controller);
    EXPECT_NE(world.activity().back().find("waiting for the surface to come online"), std::string::npos);
    if (c.backAfter >= 0) {
      world.advance(c.backAfter);
      world.daw.answerGreeting = true;
    }
    // Long enough for a returned surface to run the command, and for the wait to run out when it
    // stays away.
    world.advance(12);
    world.settle();
    EXPECT_TRUE(c.done(world.daw));
    const auto lines = world.activity();
    const bool notDone =
        std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("not done") != l.npos; });
    EXPECT_EQ(notDone, c.backAfter < 0);
  }
}

TEST_F(Band, SelectGoesThroughTheReaderThenBringsTheTrackOntoTheStrips) {
  // A window is recorded first so that the test can see the select drop it.
  controller.view(1, 4);
  const int reads = sim.ax.reads;
  watching = false;
  controller.track(11, "select", std::nullopt);
  EXPECT_EQ(sim.ax.selected, std::vector<int>{11});
  EXPECT_FALSE(controller.strips.window.viewing);
  advance(0.35);
  EXPECT_EQ(sim.ax.reads, reads + 1);
  settle();
  EXPECT_EQ(bankMoves().back(), "CR");
  // Track 11 is at position 10, so the last strip (7) means offset 3: the bank moves no further
  // than needed.
  EXPECT_EQ(controller.pos(11) - *controller.strictOffset(), 7);
}

TEST_F(Band, ACommandOnAnotherTrackPutsTheSelectedTrackBack) {
  controller.track(12, "solo", std::nullopt);
  settle();
  EXPECT_TRUE(daw.channels()[11].solo);
  // Track 12 is at position 11 and lands on strip 7, so the offset is 4, which pushes track 4
  // (position 3) off the left end.
  EXPECT_EQ(daw.offset(), 4);
  advance(1.5);
  settle();
  EXPECT_EQ(controller.pos(4) - *controller.strictOffset(), 0) << "the selected track is on a strip again";
  EXPECT_LE(daw.offset(), 3);
}

TEST_F(Band, FaderMovesTheSelectedStripAndTheDAWFollows) {
  struct Case {
    double by;
    bool unity;
    int from;
    int to;
  };
  // The step is a fraction of the full travel, 0 to 16383: 0.1 adds 1638, so 8000 becomes 9638.
  // Results past either end are clamped. The unity case ignores its step.
  const Case cases[] = {
      {0.1, false, 8000, 9638},
      {-1, false, 8000, 0},
      {5, false, 100, 16383},
      {0, true, 300, 12458},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.by << (c.unity ? " unity" : ""));
    mcu.fader(3, c.from);
    advance(1);  // released
    const int changes = this->changes;
    if (c.unity) {
      controller.faderToUnity();
    } else {
      controller.faderBy(c.by);
    }
    // The surface's value moves at once, before simulated time passes; the DAW's is checked only
    // after the loop has run.
    EXPECT_EQ(mcu.surface.faders[3], c.to);
    EXPECT_GT(this->changes, changes);
    advance(1);
    EXPECT_EQ(daw.channels()[3].fader, c.to);
    EXPECT_EQ(mcu.surface.faders[3], c.to) << "the DAW's echo after the release";
  }
  // The last case left the fader at unity, which reads as +0.0 dB.
  const auto ch = controller.snapshot(1).at("ch").as_object();
  EXPECT_EQ(ch.at("db"), "+0.0");
}

TEST_F(Band, PanTurnsTheSelectedStripsVpotAndTheDAWShowsTheValue) {
  struct Case {
    long long by;
    Bytes bytes;
    int pan;  // in the DAW afterwards
  };
  // The controller number is 0x10 plus strip 3. One message carries at most 15 steps, with 0x40
  // added for a turn to the left: 20 goes as 15 + 5, and -200 as thirteen times 15 and then 5. The
  // cases build on each other: 20 - 3 = 17, and 17 - 200 stops at -64.
  const Case cases[] = {
      {20, {0xB0, 0x13, 0x0F, 0xB0, 0x13, 0x05}, 20},
      {-3, {0xB0, 0x13, 0x43}, 17},
      {0, {}, 17},
      {-200,
       {0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13,
        0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0,
        0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x4F, 0xB0, 0x13, 0x45},
       -64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    clearSent();
    controller.panBy(c.by);
    EXPECT_EQ(sent(), c.bytes);
    advance(0.2);
    EXPECT_EQ(daw.channels()[3].pan, c.pan);
  }
  // The pan is kept by track number, 4, not by strip index, 3.
  EXPECT_EQ(controller.panOf[4], -64) << "learned from the LCD";
  controller.panToCentre();
  EXPECT_EQ(daw.presses.back().note, 0x23);  // V-Pot push, strip 4
  advance(0.2);
  EXPECT_EQ(controller.snapshot(1).at("ch").at("pan"), 0);
}

TEST_F(Band, MixerCommandsNeedASelectedStripAndTheSurface) {
  daw.select(-1);
  advance(0.1);
  ASSERT_FALSE(controller.selectedStrip());
  clearSent();
  controller.faderBy(0.5);
  controller.faderToUnity();
  controller.panBy(3);
  controller.panToCentre();
  EXPECT_TRUE(sent().empty());
}

TEST_F(Band, AutomationModes) {
  struct Case {
    const char* from;  // the selected channel's mode in the DAW
    const char* word;
    std::vector<std::uint8_t> presses;
    const char* to;
  };
  // One button serves read and off: from touch the first press gives read and the second gives
  // off, while from read a single press is enough. Unknown or empty words press nothing and leave
  // the mode alone.
  const Case cases[] = {
      {"off", "read", {button::readOff}, "read"},
      {"read", "read", {}, "read"},
      {"off", "touch", {button::touch}, "touch"},
      {"off", "latch", {button::latch}, "latch"},
      {"read", "write", {button::write}, "write"},
      {"touch", "off", {button::readOff, button::readOff}, "off"},
      {"read", "off", {button::readOff}, "off"},
      {"off", "off", {button::readOff, button::readOff}, "off"},
      {"touch", "trim", {}, "touch"},
      {"touch", "", {}, "touch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.word);
    auto ch = daw.channels()[3];
    ch.automation = c.from;
    daw.setChannel(3, ch);
    advance(0.1);
    // The presses depend on the mode the controller believes is current, so it must have caught up
    // first.
    ASSERT_EQ(controller.automationMode(), c.from);
    const std::size_t from = daw.presses.size();
    controller.automation(c.word);
    advance(0.5);
    std::vector<std::uint8_t> pressed;
    for (std::size_t i = from; i < daw.presses.size(); ++i) pressed.push_back(daw.presses[i].note);
    EXPECT_EQ(pressed, c.presses);
    EXPECT_EQ(daw.channels()[3].automation, c.to);
    EXPECT_EQ(controller.automationMode(), c.to);
  }
}

TEST_F(Band, TempoGoesThroughTheReaderAndReadsAfterwards) {
  watching = false;
  const int reads = sim.ax.reads;
  controller.tempoBy(-3);
  EXPECT_EQ(sim.ax.nudges, std::vector<int>{-3});
  // This read follows almost at once, unlike the one after a select, which is given 0.35 s.
  advance(0.01);
  EXPECT_EQ(sim.ax.reads, reads + 1);
}

}  // namespace
}  // namespace kestrova::test
