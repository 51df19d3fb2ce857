// Command words, undo and redo through the Edit menu, bringing the DAW forward, and the timing helpers.

#include <gtest/gtest.h>

#include "support/controller_rig.h"

namespace kestrova {
namespace {

using test::ControllerRig;
using test::kLogicID;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPlay = 0x5E, kRecord = 0x5F, kStop = 0x5D;

// Builds the MIDI bytes of one button press: note-on with velocity 0x7F for down and 0 for up.
// Held buttons go down first, in order, and come up last, in reverse. For example, 0x5B while
// holding 0x56 gives 90 56 7F, 90 5B 7F, 90 5B 00, 90 56 00.
Bytes pressBytes(std::uint8_t note, std::vector<std::uint8_t> holding = {}) {
  Bytes b;
  for (auto m : holding) b.insert(b.end(), {0x90, m, 0x7F});
  b.insert(b.end(), {0x90, note, 0x7F, 0x90, note, 0x00});
  for (auto it = holding.rbegin(); it != holding.rend(); ++it) b.insert(b.end(), {0x90, *it, 0x00});
  return b;
}

struct CommandFixture : ::testing::Test {
  ControllerRig rig;
  void SetUp() override {
    // Without a watch there are no timed project reads, so a rise in the read count comes from the
    // command under test.
    rig.watching = false;
    rig.startWithLogic();
    rig.clearSent();
  }
  void playing() {
    rig.mcu.press(kPlay);
    // The play light comes back from the simulated DAW through the loop, so time must pass before
    // the controller counts as playing.
    rig.advance(0.1);
    ASSERT_NE(rig.mcu.surface.lights[kPlay], 0);
    rig.clearSent();
  }
};

struct PressCase {
  const char* name;
  Bytes bytes;
  bool reads;  // a forced read 0.3 s later
};

TEST_F(CommandFixture, SimpleCommandsPressTheirButtons) {
  const std::vector<PressCase> cases = {
      {"stop", pressBytes(kStop), false},
      {"save", pressBytes(0x50), false},
      {"click", pressBytes(0x59), false},
      {"cycle", pressBytes(0x56), false},
      {"punch", pressBytes(0x57), false},
      {"replace", pressBytes(0x58), false},
      {"cancel", pressBytes(0x52), false},
      {"enter", pressBytes(0x53), false},
      {"cycleIn", pressBytes(0x5B, {0x56}), true},
      {"cycleOut", pressBytes(0x5C, {0x56}), true},
      {"soloClear", {0x90, 0x47, 0x7F, 0x90, 0x08, 0x7F, 0x90, 0x08, 0x00, 0x90, 0x47, 0x00}, true},
      {"muteClear", pressBytes(0x10, {0x47}), true},
      {"bogus", {}, false},
      {"", {}, false},
      {"PLAY", {}, false},
  };
  // The read is bracketed in time: none after 0.29 s, exactly one after 0.31 s where the case
  // expects it. The last second lets leftover timers run out before the next case takes its
  // counts. Unknown, empty and upper-case words must send nothing.
  for (const auto& c : cases) {
    rig.clearSent();
    const int reads = rig.sim.ax.reads;
    rig.controller.run(c.name);
    EXPECT_EQ(rig.sent(), c.bytes) << c.name;
    rig.advance(0.29);
    EXPECT_EQ(rig.sim.ax.reads, reads) << c.name;
    rig.advance(0.02);
    EXPECT_EQ(rig.sim.ax.reads, reads + (c.reads ? 1 : 0)) << c.name;
    rig.advance(1);
  }
}

TEST_F(CommandFixture, PlayTogglesWithStop) {
  rig.controller.run("play");
  EXPECT_EQ(rig.sent(), pressBytes(kPlay));
  // The second command chooses Stop from the transport state the surface reports, so the first
  // press needs time to be answered.
  rig.advance(0.1);
  rig.clearSent();
  rig.controller.run("play");
  EXPECT_EQ(rig.sent(), pressBytes(kStop));
  rig.advance(0.1);
  EXPECT_FALSE(rig.daw.playing());
}

TEST_F(CommandFixture, RecordFromAStopRemembersWhereTheTakeBegins) {
  rig.daw.setPosition(17, 1, 1, 1);
  rig.advance(0.1);
  rig.controller.run("record");
  EXPECT_EQ(rig.sent(), pressBytes(kRecord));
  // The position is only pending at first. It becomes takeStart once the surface reports
  // recording, and the pending value is then cleared.
  ASSERT_TRUE(rig.controller.pendingTakeStart);
  EXPECT_EQ(rig.controller.pendingTakeStart->bar, 17);
  rig.advance(0.1);
  ASSERT_TRUE(rig.daw.recording());
  ASSERT_TRUE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.takeStart->bar, 17);
  EXPECT_FALSE(rig.controller.pendingTakeStart);

  rig.clearSent();
  rig.controller.run("record");
  EXPECT_EQ(rig.sent(), pressBytes(kStop)) << "recording: record stops";
}

TEST_F(CommandFixture, RecordWhilePlayingPunchesIn) {
  playing();
  rig.controller.run("record");
  EXPECT_EQ(rig.sent(), pressBytes(kRecord));
  // Nothing is kept as pending here, because the transport is moving and the position at the
  // command is not yet where the take begins.
  EXPECT_FALSE(rig.controller.pendingTakeStart);
}

TEST_F(CommandFixture, StartStopsTwiceWhenPlaying) {
  rig.controller.run("start");
  rig.advance(1);
  EXPECT_EQ(rig.sent(), pressBytes(kStop)) << "stopped: one Stop";

  playing();
  rig.controller.run("start");
  EXPECT_EQ(rig.sent(), pressBytes(kStop));
  // The second Stop follows after about 0.25 s: at 0.24 s only the six bytes of the first press
  // are out, at 0.26 s both presses are.
  rig.advance(0.24);
  EXPECT_EQ(rig.sent().size(), 6u);
  rig.advance(0.02);
  auto twice = pressBytes(kStop);
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(rig.sent(), twice);
  rig.advance(0.2);
  EXPECT_EQ(rig.daw.bar(), 1) << "the second Stop returned to the start";
}

TEST_F(CommandFixture, OfflineOnlyOpenCancelEnterAndAllowAreCarriedOut) {
  rig.daw.goOffline();
  rig.advance(0.05);
  ASSERT_FALSE(rig.mcu.online);
  rig.clearSent();
  // Keeps the simulated DAW from answering the controller's greeting, which would bring the
  // surface back online in the middle of the test.
  rig.daw.answerGreeting = false;

  for (const char* name : {"play", "record", "stop", "markerNext", "markerScan", "undo", "soloClear"})
    rig.controller.run(name);
  rig.advance(1.5);  // the greeting goes out meanwhile; nothing else
  // 0xF0 opens a system exclusive message, as the greeting is, whereas a button press would start
  // with 0x90.
  for (const auto& packet : rig.daw.memory().sent()) EXPECT_EQ(packet[0], 0xF0);
  EXPECT_TRUE(rig.daw.presses.empty());

  rig.controller.run("cancel");
  rig.controller.run("enter");
  EXPECT_EQ(rig.pressCount(0x52) + rig.pressCount(0x53), 2);
  rig.controller.run("allow");
  EXPECT_EQ(rig.sim.trust.prompts, 1);

  // Opening needs both conditions: no DAW running, and an installed application to start.
  rig.sim.workspace.terminate(kLogicID);
  rig.advance(0.1);
  rig.sim.workspace.install(kLogicID, "file:///Applications/Logic%20Pro.app");
  rig.controller.run("open");
  EXPECT_EQ(rig.sim.workspace.opened.size(), 1u);
}

// ---- Undo and redo ----

struct UndoFixture : CommandFixture {
  void SetUp() override {
    CommandFixture::SetUp();
    // "Undo History" stands first on purpose: it begins with the word Undo but is not the command,
    // so the search has to pass over it.
    rig.sim.menu.menus = {{"Edit", {{"Undo History", true}, {"Undo Move Region", true}, {"Redo Move Region", true}}}};
  }
};

// Times counted from the command: Logic is activated at once, the menu item is pressed at about
// 0.35 s, the forced read follows 0.3 s later, and onChange comes at 0.8 s. The checks at 0.34,
// 0.36, 0.66 and 0.81 s bracket these steps.
TEST_F(UndoFixture, UndoBringsLogicForwardThenUsesTheEditMenu) {
  rig.sim.trust.trusted = true;
  const long pid = rig.controller.daw ? rig.sim.workspace.runningApplications().front().pid : 0;
  const int changes = rig.changes;
  const int reads = rig.sim.ax.reads;

  rig.controller.run("undo");
  ASSERT_EQ(rig.sim.workspace.activated, std::vector<long>{pid});
  EXPECT_TRUE(rig.sim.menu.pressed.empty());
  rig.advance(0.34);
  EXPECT_TRUE(rig.sim.menu.pressed.empty());
  rig.advance(0.02);
  EXPECT_EQ(rig.sim.menu.pressed, std::vector<std::string>{"Undo Move Region"});
  EXPECT_TRUE(rig.sent().empty()) << "no surface fallback";
  rig.advance(0.3);
  EXPECT_EQ(rig.sim.ax.reads, reads + 1);
  EXPECT_EQ(rig.changes, changes) << "onChange comes 0.8 s after the activation";
  rig.advance(0.15);
  EXPECT_EQ(rig.changes, changes + 1);
}

TEST_F(UndoFixture, InFrontRunsAtOnceWhenTheDAWIsAlreadyActive) {
  rig.sim.trust.trusted = true;
  rig.sim.workspace.setFrontmost(kLogicID);
  // No time is advanced after this call, so the menu item must be pressed within run itself.
  rig.controller.run("redo");
  EXPECT_TRUE(rig.sim.workspace.activated.empty());
  EXPECT_EQ(rig.sim.menu.pressed, std::vector<std::string>{"Redo Move Region"});
}

struct FallbackCase {
  const char* command;
  bool trusted;
  std::vector<SimLogicMenu::Menu> menus;
  Bytes bytes;
};

// The menu is unusable without trust, without an Edit menu, or when it offers only Undo History. A
// disabled first match counts too: with "Undo Typing" greyed out, the enabled "Undo Move Region"
// below it is not taken instead. Redo is the undo button with 0x46 held.
TEST_F(UndoFixture, SurfaceButtonsStandInWhenTheMenuCannotBeUsed) {
  const std::vector<FallbackCase> cases = {
      {"redo", false, rig.sim.menu.menus, {0x90, 0x46, 0x7F, 0x90, 0x51, 0x7F, 0x90, 0x51, 0x00, 0x90, 0x46, 0x00}},
      {"undo", false, rig.sim.menu.menus, pressBytes(0x51)},
      {"undo", true, {{"Edit", {{"Undo Typing", false}, {"Undo Move Region", true}}}}, pressBytes(0x51)},
      {"undo", true, {{"Edit", {{"Undo History", true}}}}, pressBytes(0x51)},
      {"redo", true, {{"Navigate", {{"Redo", true}}}}, pressBytes(0x51, {0x46})},
  };
  // With Logic already in front there is no activation delay, so the bytes can be compared right
  // after run.
  rig.sim.workspace.setFrontmost(kLogicID);
  for (const auto& c : cases) {
    rig.sim.trust.trusted = c.trusted;
    rig.sim.menu.menus = c.menus;
    rig.sim.menu.pressed.clear();
    rig.clearSent();
    rig.controller.run(c.command);
    EXPECT_EQ(rig.sent(), c.bytes) << c.command << " trusted " << c.trusted;
    EXPECT_TRUE(rig.sim.menu.pressed.empty());
    rig.advance(1);
  }
}

TEST_F(CommandFixture, InFrontWithoutADAWRunsAtOnce) {
  // Known but no longer running (its quit not yet heard): nothing to bring forward, no later notice.
  rig.sim.workspace.terminate(kLogicID);
  // The workspace has already dropped the program, but its notice still waits on the loop, so the
  // controller goes on naming a DAW that cannot be activated.
  ASSERT_TRUE(rig.controller.daw);
  bool ran = false;
  int changes = rig.changes;
  rig.controller.inFront([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(rig.sim.workspace.activated.empty());
  rig.advance(0.1);
  ASSERT_FALSE(rig.controller.daw);

  ran = false;
  changes = rig.changes;
  rig.controller.inFront([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Longer than the 0.8 s after which an activation would call onChange.
  rig.advance(1);
  EXPECT_EQ(rig.changes, changes);
}

// ---- Alert ----

TEST_F(CommandFixture, AlertReadsTheLCDWhileTheDisplaySaysAlert) {
  EXPECT_FALSE(rig.controller.alert());
  rig.daw.showTimeText("  ALERT   ");
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.alert(), "Logic is asking something") << "blank LCD";

  // The LCD holds two rows of 56 characters, so offset 56 starts the lower one. The alert joins
  // the rows and shrinks each run of spaces to one.
  rig.daw.writeLCD(0, "Save   changes to");
  rig.daw.writeLCD(56, "  \"Song\"?  ");
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.alert(), "Save changes to \"Song\"?");
}

// ---- Timing helpers ----

TEST_F(CommandFixture, WaitUntilRunsItsActionExactlyOnce) {
  struct Case {
    double holdsAt;  // when the check starts to hold; negative: never
    double timeout;
    double ranAt;
  };
  // The condition is polled, so the action runs at the first check after the moment it waits for:
  // a condition true from 0.1 s is seen at 0.12 s, and a timeout of 0.35 s at 0.36 s. The action
  // also runs on a timeout, and a condition that holds at the start runs it without delay.
  for (const auto& c : std::vector<Case>{{0, 1, 0}, {0.1, 1, 0.12}, {-1, 0.35, 0.36}}) {
    const double start = rig.loop.now();
    int runs = 0;
    double ranAt = -1;
    rig.controller.waitUntil([&] { return c.holdsAt >= 0 && rig.loop.now() - start >= c.holdsAt - 1e-9; }, c.timeout,
                             [&] {
                               ++runs;
                               ranAt = rig.loop.now() - start;
                             });
    // Runs on well past each timeout, so that a second call of the action would be counted.
    rig.advance(3);
    EXPECT_EQ(runs, 1);
    EXPECT_NEAR(ranAt, c.ranAt, 0.011) << "holds at " << c.holdsAt;
  }
}

TEST_F(CommandFixture, WhenLCDSettlesWaitsForAQuietInterval) {
  int runs = 0;
  double ranAt = 0;
  const double start = rig.loop.now();
  rig.controller.whenLCDSettles([&] {
    ++runs;
    ranAt = rig.loop.now() - start;
  });
  // The LCD keeps changing for 0.2 s.
  for (int i = 0; i < 4; ++i) {
    // Writes a different letter each time, at 0, 0.05, 0.1 and 0.15 s, so every write is a real
    // change that starts the quiet interval again.
    rig.daw.writeLCD(0, std::string(1, static_cast<char>('A' + i)));
    rig.advance(0.05);
  }
  rig.advance(1);
  EXPECT_EQ(runs, 1);
  EXPECT_GE(ranAt, 0.2);
  // The action must follow soon after the writes end, not merely at some time: 0.34 s is the
  // latest allowed.
  EXPECT_LE(ranAt, 0.2 + 0.07 * 2 + 1e-9);
}

}  // namespace
}  // namespace kestrova
