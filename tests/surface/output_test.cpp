// What we send to the DAW: presses, faders, jog, v-pots and raw bytes.

#include "surface_fixture.h"

#include <gmock/gmock.h>

namespace kestrova::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts online with an empty list of sent packets, so the expectations below need not
// count the greeting.
class OutputTest : public SurfaceTest {
 protected:
  void SetUp() override { startOnline(); }
};

struct PressCase {
  const char* name;
  std::uint8_t note;
  std::vector<std::uint8_t> holding;
  Bytes packet;
};
// Cases show by name in test listings.
void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

class PressTest : public OutputTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(PressTest, OnePacketWithModifiersAround) {
  // The whole sequence must be a single entry in sent(). Split over several packets, it would fail
  // even with the right bytes.
  mcu.press(GetParam().note, GetParam().holding);
  EXPECT_THAT(sent(), ElementsAre(GetParam().packet));
}

// Modifiers go down in the order given and come up in reverse, around the button's own press and
// release. Redo holds 0x46 around 0x51: 46 down, 51 down, 51 up, 46 up, where velocity 7F is down
// and 00 is up.
INSTANTIATE_TEST_SUITE_P(
    Buttons, PressTest,
    ::testing::Values(
        PressCase{"Play", 0x5E, {}, {0x90, 0x5E, 0x7F, 0x90, 0x5E, 0x00}},
        PressCase{"ClearSolos", 0x08, {0x47}, {0x90, 0x47, 0x7F, 0x90, 0x08, 0x7F, 0x90, 0x08, 0x00, 0x90, 0x47, 0x00}},
        PressCase{"Redo", 0x51, {0x46}, {0x90, 0x46, 0x7F, 0x90, 0x51, 0x7F, 0x90, 0x51, 0x00, 0x90, 0x46, 0x00}},
        PressCase{"TwoModifiersReleasedInReverse",
                  0x5B,
                  {0x56, 0x54},
                  {0x90, 0x56, 0x7F, 0x90, 0x54, 0x7F, 0x90, 0x5B, 0x7F, 0x90, 0x5B, 0x00, 0x90, 0x54, 0x00, 0x90, 0x56,
                   0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputTest, PressWorksOfflineToo) {
  mcu.online = false;
  mcu.press(0x5E);
  EXPECT_EQ(sent().size(), 1u);
}

// Positions have 14 bits, so 20000 becomes 16383 (7F 7F) and -5 becomes 0. The touch note is 0x68
// plus the fader number, 0x6B for fader 3, and goes out before the first move only.
TEST_F(OutputTest, FaderClampsTouchesOnceAndKeepsTheTouch) {
  mcu.fader(3, 20000);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0x90, 0x6B, 0x7F}, Bytes{0xE3, 0x7F, 0x7F}));
  EXPECT_EQ(mcu.surface.faders[3], 16383);
  EXPECT_EQ(mcu.touching, 3);
  port.clearSent();
  mcu.fader(3, -5);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0xE3, 0x00, 0x00}));
  EXPECT_EQ(mcu.surface.faders[3], 0);
}

// The low seven bits go first: 12458 is 97 * 128 + 42, sent as 2A 61. Fader 8 is the last valid
// one, with touch note 0x68 + 8 = 0x70.
TEST_F(OutputTest, FaderPositionBytes) {
  mcu.fader(8, 12458);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0x90, 0x70, 0x7F}, Bytes{0xE8, 12458 & 0x7F, 12458 >> 7}));
}

// One fader at most is touched at a time, so the release of fader 3 goes out before the touch of
// fader 2.
TEST_F(OutputTest, AnotherFaderReleasesTheFirst) {
  mcu.fader(3, 100);
  port.clearSent();
  mcu.fader(2, 200);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0x90, 0x6B, 0x00}, Bytes{0x90, 0x6A, 0x7F}, Bytes{0xE2, 200 & 0x7F, 200 >> 7}));
  EXPECT_EQ(mcu.touching, 2);
}

TEST_F(OutputTest, FaderOutOfRangeSendsNothing) {
  mcu.fader(9, 100);
  mcu.fader(-1, 100);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_FALSE(mcu.touching.has_value());
}

// Each move restarts the wait. The release comes 0.7 s after the third move, about 1.3 s after the
// first, and not while the moves go on.
TEST_F(OutputTest, ReleasedPointSevenSecondsAfterTheLastMove) {
  mcu.fader(0, 1);
  loop.advance(0.3);
  mcu.fader(0, 2);
  loop.advance(0.3);
  mcu.fader(0, 3);
  loop.advance(0.69);
  EXPECT_EQ(mcu.touching, 0);
  loop.advance(0.02);
  EXPECT_FALSE(mcu.touching.has_value());
  const Bytes touch = {0x90, 0x68, 0x7F};
  const Bytes release = {0x90, 0x68, 0x00};
  EXPECT_THAT(sent(), ElementsAre(touch, Bytes{0xE0, 1, 0}, Bytes{0xE0, 2, 0}, Bytes{0xE0, 3, 0}, release));
  // The release is sent once; no timer is left to send another.
  loop.advance(5.0);
  EXPECT_EQ(sent().size(), 5u);
}

// A reset leaves both the touch and its running timer alone, so the release still comes on time.
TEST_F(OutputTest, ResetDoesNotReleaseTheTouchedFader) {
  mcu.fader(1, 50);
  mcu.reset();
  EXPECT_EQ(mcu.touching, 1);
  loop.advance(0.7);
  EXPECT_FALSE(mcu.touching.has_value());
}

TEST_F(OutputTest, JogSteps) {
  mcu.jogStep(true);
  mcu.jogStep(false);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0xB0, 0x3C, 0x01}, Bytes{0xB0, 0x3C, 0x41}));
}

// 20 is sent as 15 and then 5. A negative turn sets bit 0x40, so -3 becomes 0x43. A turn of 0 and
// v-pot 8, one past the last, send nothing.
TEST_F(OutputTest, VpotTurnsInMessagesOfAtMostFifteen) {
  mcu.turnVpot(3, 20);
  mcu.turnVpot(3, -3);
  mcu.turnVpot(3, 0);
  mcu.turnVpot(8, 1);
  EXPECT_THAT(sent(), ElementsAre(Bytes{0xB0, 0x13, 0x0F}, Bytes{0xB0, 0x13, 0x05}, Bytes{0xB0, 0x13, 0x43}));
}

// The smallest int has no positive counterpart, so it cannot simply be negated to get its size.
// 0x4F is the direction bit 0x40 with 15 detents.
TEST_F(OutputTest, HugeVpotTurnIsBounded) {
  mcu.turnVpot(0, std::numeric_limits<int>::min());
  EXPECT_EQ(sent().size(), 64u);  // 960 detents at most, 15 a message
  EXPECT_EQ(sent().front(), (Bytes{0xB0, 0x10, 0x4F}));
}

TEST_F(OutputTest, RawBytesGoOutUncheckedIfTheyFit) {
  mcu.sendRaw(Bytes{});
  EXPECT_THAT(sent(), IsEmpty());
  mcu.sendRaw(Bytes{0xB0, 0x10, 0x41, 0x99});
  EXPECT_THAT(sent(), ElementsAre(Bytes{0xB0, 0x10, 0x41, 0x99}));
  port.clearSent();

  mcu.sendRaw(Bytes(1025, 0x10));
  EXPECT_THAT(sent(), IsEmpty());
  // The packet list header shares the 1024-byte buffer.
  mcu.sendRaw(Bytes(1011, 0x10));
  // 1010 bytes is the most that fits: one more is refused whole, not cut short.
  EXPECT_THAT(sent(), IsEmpty());
  mcu.sendRaw(Bytes(1010, 0x10));
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace kestrova::testing
