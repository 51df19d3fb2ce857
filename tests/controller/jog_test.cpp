// The jog engine and the retake sequence, end to end against the simulated DAW.

#include <gtest/gtest.h>

#include <cmath>

#include "support/controller_rig.h"

namespace kestrova {
namespace {

using test::ControllerRig;

constexpr std::uint8_t kPlay = 0x5E, kRecord = 0x5F, kStop = 0x5D;

// The rig's clock is simulated: a test sets up the DAW, calls the controller and then steps time
// with rig.advance(), so the delays below cost no real waiting.
struct JogFixture : ::testing::Test {
  ControllerRig rig;
  void SetUp() override {
    rig.watching = false;
    rig.startWithLogic();
  }
  // The 0.1 s lets the new position reach the display before a test acts on it; a jog issued
  // earlier could count from the old bar.
  void at(int bar, int beat = 1, int division = 1, int tick = 1) {
    rig.daw.setPosition(bar, beat, division, tick);
    rig.advance(0.1);
  }
  // Runs until the engine is idle (or gives up after a simulated minute).
  void finish() {
    for (int i = 0; i < 6000 && rig.controller.jogTarget; ++i) rig.advance(0.01);
    // An empty jogTarget ends the loop, and this last 0.1 s lets the display settle, because
    // shown() reads the display text and not the DAW's own position.
    rig.advance(0.1);
  }
  // The parse result is dereferenced unchecked, so call this only while the display holds a
  // bars-and-beats time.
  Controller::Pos shown() { return *Controller::Pos::parse(rig.mcu.time()); }
};

struct RelativeCase {
  int bar, beat, division;
  long long by;
  int expectedBar;
};

TEST_F(JogFixture, RelativeJogsLandOnBarLines) {
  // Going back, a part bar is not a step of its own: 6.2 by -1 gives bar 5, not the start of bar
  // 6. Going back too far is clamped: 3 - 10 = -7 becomes bar 1.
  const std::vector<RelativeCase> cases = {
      {4, 3, 1, 1, 5},                      // current bar 4
      {4, 4, 4, 1, 6},                      // just before bar 5: counts as bar 5
      {4, 4, 2, 1, 5},  {3, 1, 1, -10, 1},  // never before bar 1
      {6, 2, 1, -1, 5}, {6, 2, 1, 0, 6},    // nothing to do: stays where it is
  };
  for (const auto& c : cases) {
    at(c.bar, c.beat, c.division);
    rig.controller.jog(c.by);
    finish();
    const auto p = shown();
    // A jog by 0 must leave the position inside its bar, so the beat is compared here; snapping to
    // the bar line would turn beat 2 into 1.
    if (c.by == 0) {
      EXPECT_EQ(p.beat, c.beat);
      EXPECT_FALSE(rig.controller.jogTarget);
    } else {
      EXPECT_EQ(p.bar, c.expectedBar) << c.bar << "." << c.beat << "." << c.division << " by " << c.by;
      EXPECT_EQ(p.beat, 1);
      EXPECT_EQ(p.division, 1);
    }
  }
}

TEST_F(JogFixture, QuickJogsAddUp) {
  at(1);
  rig.controller.jog(4);
  // Too short for four bars, so the first jog is still under way. The second adds to its target, 1
  // + 4 + 4 = 9, and not to the bar reached so far.
  rig.advance(0.02);
  rig.controller.jog(4);
  EXPECT_EQ(rig.controller.jogTarget, 9);
  finish();
  EXPECT_EQ(shown().bar, 9);
}

TEST_F(JogFixture, LocateGoesToAnAbsoluteBarButNotWhileRecording) {
  at(7, 3);
  rig.controller.locate(0);
  EXPECT_EQ(rig.controller.jogTarget, 1);
  finish();
  EXPECT_EQ(shown(), (Controller::Pos{1, 1, 1, 1}));

  rig.controller.locate(12);
  finish();
  EXPECT_EQ(shown().bar, 12);

  // Inside the target bar: one step back onto its bar line.
  at(12, 3);
  // The step counter runs on through the whole test, so the check below compares against this
  // value.
  const int before = rig.daw.jogSteps;
  rig.controller.locate(12);
  finish();
  EXPECT_EQ(shown(), (Controller::Pos{12, 1, 1, 1}));
  EXPECT_EQ(rig.daw.jogSteps, before + 1);

  rig.mcu.press(kRecord);
  rig.advance(0.1);
  const int steps = rig.daw.jogSteps;
  rig.controller.locate(3);
  EXPECT_FALSE(rig.controller.jogTarget);
  rig.advance(0.5);
  EXPECT_EQ(rig.daw.jogSteps, steps);
}

TEST_F(JogFixture, OfflineOrUnreadableDisplayIgnoresJogs) {
  rig.daw.showTimeText(" 1 00 02 0");  // not bars and beats
  rig.advance(0.1);
  rig.daw.showTimeText("SMPTE     ");
  rig.advance(0.1);
  rig.controller.jog(3);
  EXPECT_FALSE(rig.controller.jogTarget);

  // A readable position comes first, so that being offline is the only reason left to ignore the
  // jogs.
  at(2);
  rig.daw.goOffline();
  rig.daw.answerGreeting = false;
  rig.advance(0.1);
  rig.controller.jog(3);
  rig.controller.locate(5);
  EXPECT_FALSE(rig.controller.jogTarget);
  EXPECT_EQ(rig.daw.jogSteps, 0);
}

TEST_F(JogFixture, FarTargetsAreApproachedBlindThenStepByStep) {
  at(1);
  struct Step {
    double at;
    std::string display;  // what the display showed when the step went out
  };
  std::vector<Step> steps;
  // Messages received before the locate are skipped, so only its own steps are recorded.
  std::size_t seen = rig.daw.received.size();
  rig.controller.locate(21);
  for (int i = 0; i < 5000 && rig.controller.jogTarget; ++i) {
    // Polling each millisecond stamps a step at most about 1 ms late, which the 0.0015 s tolerance
    // below allows for.
    for (; seen < rig.daw.received.size(); ++seen) {
      const auto& m = rig.daw.received[seen];
      if (m.size() == 3 && m[0] == 0xB0 && m[1] == 0x3C) steps.push_back({rig.loop.now(), rig.mcu.time()});
    }
    rig.advance(0.001);
  }
  finish();
  EXPECT_EQ(shown().bar, 21);
  // Bar 1 to bar 21 is 20 steps of one bar. ASSERT stops the test here because the loops below
  // index up to steps[19].
  ASSERT_EQ(steps.size(), 20u) << "no overshoot";
  // While 9 or more bars away (bars 1 to 12 on the display) the steps go out every 0.03 s.
  for (int i = 1; i < 12; ++i) EXPECT_NEAR(steps[i].at - steps[i - 1].at, 0.03, 0.0015) << i;
  // From 8 bars away each step waits until the display has shown the one before.
  for (int i = 13; i < 20; ++i) EXPECT_NE(steps[i].display, steps[i - 1].display) << i;
  // The display follows within 15 ms here, so from 8 bars away the steps come faster than the blind ones.
  for (int i = 13; i < 20; ++i) EXPECT_LT(steps[i].at - steps[i - 1].at, 0.025) << i;
}

TEST_F(JogFixture, ALaggingDisplayStillEndsOnTheTarget) {
  at(1);
  // At 50 ms the display lags more than one 30 ms blind step, so the engine is nearer the target
  // than it reads when it slows down.
  rig.daw.latency = 0.05;
  rig.controller.locate(21);
  finish();
  EXPECT_EQ(shown(), (Controller::Pos{21, 1, 1, 1}));
}

TEST_F(JogFixture, AStuckDisplayIsWaitedOnHalfASecondPerStepAndTheEngineGivesUp) {
  at(5);
  // A display that never moves: the DAW ignores jog steps.
  rig.daw.latency = 1000;
  bool arrived = false;
  // Bar 8 is only 3 bars from 5, inside the range where each step waits for the display.
  rig.controller.go(8, [&] { arrived = true; });
  rig.advance(0.4);
  EXPECT_EQ(rig.controller.jogTicks > 0, true);
  const int stepsEarly = static_cast<int>(std::count_if(rig.daw.received.begin(), rig.daw.received.end(),
                                                        [](const auto& m) { return m.size() == 3 && m[1] == 0x3C; }));
  EXPECT_EQ(stepsEarly, 1) << "the next step waits up to 0.5 s for the display";
  for (int i = 0; i < 200 && !arrived; ++i) rig.advance(0.1);
  EXPECT_TRUE(arrived) << "the follow-up runs even when the jog gives up";
  EXPECT_FALSE(rig.controller.jogTarget);
  EXPECT_LE(rig.controller.jogTicks, 600);
}

TEST_F(JogFixture, GoingOfflineEndsTheJogAndRunsItsFollowUps) {
  at(1);
  int arrived = 0;
  // Two calls with the same target queue both follow-ups; the second must not replace the first.
  rig.controller.go(30, [&] { ++arrived; });
  rig.controller.go(30, [&] { ++arrived; });
  rig.advance(0.1);
  rig.daw.answerGreeting = false;
  rig.daw.goOffline();
  rig.advance(0.2);
  EXPECT_EQ(arrived, 2);
  EXPECT_FALSE(rig.controller.jogTarget);
  EXPECT_TRUE(rig.controller.jogArrived.empty());
}

TEST_F(JogFixture, HugeJogsDoNotOverflow) {
  at(3);
  // Added to bar 3 without a limit this would wrap to a negative bar, hence the check that the
  // target is above 3.
  rig.controller.jog(std::numeric_limits<long long>::max());
  ASSERT_TRUE(rig.controller.jogTarget);
  EXPECT_GT(*rig.controller.jogTarget, 3);
  rig.controller.jog(std::numeric_limits<long long>::min());
  EXPECT_GE(*rig.controller.jogTarget, 1);
  rig.controller.locate(std::numeric_limits<long long>::min());
  EXPECT_EQ(rig.controller.jogTarget, 1);
  finish();
  EXPECT_EQ(shown().bar, 1);
}

// ---- Retake ----

TEST_F(JogFixture, RetakeWithoutATakeStartJustRecords) {
  rig.controller.retake();
  rig.advance(0.1);
  EXPECT_EQ(rig.pressedNotes(), std::vector<std::uint8_t>{kRecord});
  EXPECT_FALSE(rig.controller.busy);
}

TEST_F(JogFixture, RetakeStopsWaitsForPlayToGoOutJogsBackAndRecords) {
  at(9);
  rig.advance(0.5);
  rig.controller.run("record");
  // At 2 s a bar, 4.2 s is 2.1 bars, which takes the take from bar 9 into bar 11.
  rig.advance(4.2);  // two bars and a bit at 120 bpm
  ASSERT_TRUE(rig.controller.takeStart);
  ASSERT_EQ(rig.controller.takeStart->bar, 9);
  ASSERT_GE(rig.daw.bar(), 11);
  // Clears the first take's Record press, so that pressedNotes() lists the retake's presses alone.
  rig.daw.presses.clear();
  const int changes = rig.changes;

  rig.controller.run("retake");
  EXPECT_EQ(rig.controller.busy, "retake");
  EXPECT_GT(rig.changes, changes);
  EXPECT_EQ(rig.pressedNotes(), std::vector<std::uint8_t>{kStop});
  const int stepsAtStop = rig.daw.jogSteps;
  rig.advance(0.001);
  EXPECT_EQ(rig.daw.jogSteps, stepsAtStop) << "no jog before Play has gone out";

  for (int i = 0; i < 300 && rig.controller.busy; ++i) rig.advance(0.01);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_EQ(rig.pressedNotes(), (std::vector<std::uint8_t>{kStop, kRecord}));
  rig.advance(0.05);
  EXPECT_TRUE(rig.daw.recording());
  EXPECT_EQ(rig.controller.takes, 2);
  EXPECT_EQ(rig.controller.takeStart->bar, 9) << "the new take starts where the old one did";
}

TEST_F(JogFixture, RetakeFromAStopGoesBackWithoutPressingStop) {
  // Set by hand to stand for an earlier take. Beat 2 is deliberate: the retake must go to 3.1, not
  // 3.2.
  rig.controller.takeStart = Controller::Pos{3, 2, 1, 1};
  at(8);
  rig.controller.retake();
  EXPECT_EQ(rig.controller.busy, "retake");
  for (int i = 0; i < 300 && rig.controller.busy; ++i) rig.advance(0.01);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_EQ(rig.pressedNotes(), std::vector<std::uint8_t>{kRecord});
  rig.advance(0.05);
  EXPECT_TRUE(rig.daw.recording());
  EXPECT_EQ(rig.controller.takeStart, (Controller::Pos{3, 1, 1, 1})) << "the take start's bar line";
}

TEST_F(JogFixture, RetakeWaitsAtMostOneAndAHalfSecondsForPlayToGoOut) {
  rig.controller.takeStart = Controller::Pos{2, 1, 1, 1};
  at(4);
  rig.daw.setLight(kPlay, 0x7F);  // a Play light that stays on whatever we press
  rig.advance(0.05);
  rig.controller.retake();
  // 1.4 s is just inside the 1.5 s limit, and the 0.2 s added below passes it at 1.6 s, when
  // jogging must start although Play is still lit.
  rig.advance(1.4);
  EXPECT_EQ(rig.daw.jogSteps, 0);
  rig.advance(0.2);
  EXPECT_GT(rig.daw.jogSteps, 0);
  rig.advance(2);
  EXPECT_FALSE(rig.controller.busy);

  // A second retake while one runs does nothing.
  rig.controller.busy = "retake";
  // With busy set by hand as if a retake were running, 2 s outlasts the 1.5 s wait, so even a
  // delayed press would show up.
  rig.daw.presses.clear();
  rig.controller.retake();
  rig.advance(2);
  EXPECT_TRUE(rig.daw.presses.empty());
}

}  // namespace
}  // namespace kestrova
