// What incoming messages do to the mirrored surface, change detection and the settled time display.

#include "surface_fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <iterator>
#include <random>

namespace kestrova::testing {
namespace {

using ::testing::ElementsAre;

// Starting online means that the first-input notification is already spent and changes is back at
// zero, so the tests count only what their own messages cause.
class SurfaceStateTest : public SurfaceTest {
 protected:
  void SetUp() override { startOnline(); }
};

// The position is a plain index into the LCD text and must stay below 0x80, as must the
// characters, or the parser would take them for status bytes and abandon the message.
Bytes lcdWrite(std::uint8_t position, const std::string& text) {
  Bytes m = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, position};
  m.insert(m.end(), text.begin(), text.end());
  m.push_back(0xF7);
  return m;
}

// A case names only what its input should alter. Since expect works on a fresh surface, anything
// else the input touched shows up as a difference.
struct Effect {
  const char* name;
  Bytes input;
  std::function<void(MCU::Surface&)> expect;  // applied to a fresh surface: the expected result
};
// Cases show by name in test listings.
void PrintTo(const Effect& c, std::ostream* os) { *os << c.name; }

class SurfaceEffectTest : public SurfaceStateTest, public ::testing::WithParamInterface<Effect> {};

TEST_P(SurfaceEffectTest, AppliesToTheSurface) {
  // The input may hold several messages; they are all applied before the surface is compared.
  fromDaw(GetParam().input);
  MCU::Surface expected;
  GetParam().expect(expected);
  // Meter times depend on the clock: compare them apart.
  expected.meterTimes = mcu.surface.meterTimes;
  // The fields are compared one by one, so a failure names the part of the surface that differs.
  EXPECT_EQ(mcu.surface.lights, expected.lights);
  EXPECT_EQ(mcu.surface.digits, expected.digits);
  EXPECT_EQ(mcu.surface.lcd, expected.lcd);
  EXPECT_EQ(mcu.surface.meters, expected.meters);
  EXPECT_EQ(mcu.surface.faders, expected.faders);
  EXPECT_EQ(mcu.surface.rings, expected.rings);
}

// Controllers 0x40 to 0x49 write digits, 0x30 to 0x37 rings, and pitch bend on channels 0 to 8
// faders. In a meter message the high half of the byte is the strip and the low half the level, so
// D0 1C sets strip 1 to 12; levels 13 to 15 change nothing. Messages outside these ranges or with
// a wrong length are ignored.
INSTANTIATE_TEST_SUITE_P(Messages, SurfaceEffectTest,
                         ::testing::Values(
                             Effect{"NoteOnLight", {0x90, 0x5E, 0x7F}, [](auto& s) { s.lights[0x5E] = 0x7F; }},
                             Effect{"NoteOnAnyChannelStoresVelocity",
                                    {0x93, 0x10, 0x01},
                                    [](auto& s) { s.lights[0x10] = 0x01; }},
                             Effect{"NoteOnZeroTurnsOff", {0x90, 0x5E, 0x7F, 0x90, 0x5E, 0x00}, [](auto&) {}},
                             Effect{"NoteOffChangesNothing",
                                    {0x90, 0x5E, 0x7F, 0x80, 0x5E, 0x00},
                                    [](auto& s) { s.lights[0x5E] = 0x7F; }},
                             Effect{"TimeDigitsRunningStatus",
                                    {0xB0, 0x40, 0x31, 0x41, 0x32},
                                    [](auto& s) {
                                      // A digit's index is its controller number less 0x40, and
                                      // index 0 is the rightmost digit. The second pair, 41 32,
                                      // relies on running status.
                                      s.digits[0] = 0x31;
                                      s.digits[1] = 0x32;
                                    }},
                             Effect{"LeftmostDigit", {0xBF, 0x49, 0x05}, [](auto& s) { s.digits[9] = 0x05; }},
                             Effect{"RingValue", {0xB0, 0x37, 0x21}, [](auto& s) { s.rings[7] = 0x21; }},
                             Effect{"OtherControllerIgnored",
                                    {0xB0, 0x3C, 0x01, 0xB0, 0x4A, 0x01, 0xB0, 0x2F, 0x01},
                                    [](auto&) {}},
                             Effect{"RealTimeBetweenDataBytes",
                                    {0xB0, 0x40, 0xF8, 0x31},
                                    [](auto& s) { s.digits[0] = 0x31; }},
                             Effect{"MeterFullScale", {0xD0, 0x1C}, [](auto& s) { s.meters[1] = 12; }},
                             Effect{"MeterOverloadIgnored", {0xD0, 0x1E, 0xD0, 0x1F, 0xD0, 0x1D}, [](auto&) {}},
                             Effect{"FaderPosition", {0xE2, 0x7F, 0x7F}, [](auto& s) { s.faders[2] = 16383; }},
                             Effect{"MasterFader", {0xE8, 0x00, 0x40}, [](auto& s) { s.faders[8] = 8192; }},
                             Effect{"PitchBendChannel9Ignored", {0xE9, 0x10, 0x10}, [](auto&) {}},
                             Effect{"LcdWrite", lcdWrite(56, "Hello"),
                                    [](auto& s) {
                                      const std::string t = "Hello";
                                      // The LCD is one flat array of characters, and a write
                                      // leaves those around it as they were.
                                      std::copy(t.begin(), t.end(), s.lcd.begin() + 56);
                                    }},
                             Effect{"LcdWriteClippedAtTheEnd", lcdWrite(110, "ABCDE"),
                                    [](auto& s) {
                                      // The last index is 111, so of the five characters sent from
                                      // 110 on two are stored and the rest are cut off.
                                      s.lcd[110] = 'A';
                                      s.lcd[111] = 'B';
                                    }},
                             Effect{"LcdOffsetPastTheEnd", lcdWrite(0x7F, "ABC"), [](auto&) {}},
                             Effect{"LcdWithoutCharacters", lcdWrite(3, ""), [](auto&) {}},
                             Effect{"TimeCodeSysexTwelveBytes",
                                    {0xF0, 0x00, 0x00, 0x66, 0x14, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xF7},
                                    [](auto& s) {
                                      // The message carries twelve bytes for ten digits. The first
                                      // byte goes to digit 0, the rightmost, and the last two are
                                      // left out.
                                      for (int i = 0; i < 10; ++i) s.digits[i] = i + 1;
                                    }},
                             Effect{"TimeCodeSysexShort",
                                    {0xF0, 0x00, 0x00, 0x66, 0x14, 0x10, 0x31, 0x32, 0xF7},
                                    [](auto& s) {
                                      // A short message writes just the digits it has and leaves
                                      // the others alone.
                                      s.digits[0] = 0x31;
                                      s.digits[1] = 0x32;
                                    }},
                             Effect{"SysexInterruptedWritesNothing",
                                    {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 0x41, 0x90, 0x42, 0xF7},
                                    [](auto&) {}},
                             Effect{"LcdUnderAnotherHeaderIgnored",
                                    {0xF0, 0x00, 0x00, 0x66, 0x10, 0x12, 0x00, 0x41, 0xF7},
                                    [](auto&) {}},
                             Effect{"WrongLengthsIgnored",
                                    {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0xF7, 0xC0, 0x05},
                                    [](auto&) {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// While a fader is touched here, the DAW's position for it is discarded, not kept for later: after
// the release it moves only when a new message comes. Other faders still follow, and 05 01 gives 5
// + 1 * 128 = 133.
TEST_F(SurfaceStateTest, TouchedFaderIgnoresTheDaw) {
  mcu.fader(3, 1000);
  fromDaw({0xE3, 0x00, 0x00, 0xE2, 0x05, 0x01});
  EXPECT_EQ(mcu.surface.faders[3], 1000);
  EXPECT_EQ(mcu.surface.faders[2], 0x05 + 128);
  loop.advance(0.7);  // released: the DAW moves it again
  fromDaw({0xE3, 0x00, 0x00});
  EXPECT_EQ(mcu.surface.faders[3], 0);
}

// A reading is compared with the level the meter has fallen to by now, not with the one stored. 12
// has fallen to 6 after 0.9 s, so 5 is refused and 6, being equal, is taken and restarts the fall
// from the current time.
TEST_F(SurfaceStateTest, MeterFallsAndRefusesLowerReadings) {
  fromDaw({0xD0, 0x0C});  // strip 0 at 12
  loop.advance(0.9);
  EXPECT_NEAR(mcu.surface.meterLevel(0, loop.now()), 6.0, 1e-9);
  fromDaw({0xD0, 0x05});
  EXPECT_EQ(mcu.surface.meters[0], 12);  // 5 is below the falling 6
  fromDaw({0xD0, 0x06});
  EXPECT_EQ(mcu.surface.meters[0], 6);
  EXPECT_EQ(mcu.surface.meterTimes[0], loop.now());
  loop.advance(0.1);
  fromDaw({0xD0, 0x07});
  EXPECT_EQ(mcu.surface.meters[0], 7);
  loop.advance(10.0);
  EXPECT_EQ(mcu.surface.meterLevel(0, loop.now()), 0.0);
  // Once the meter is down to 0, a reading of 0 is no longer below it and replaces the stored 12.
  fromDaw({0xD0, 0x00});
  EXPECT_EQ(mcu.surface.meters[0], 0);
}

// The level stays at 0 here, so the time stamp is what shows that the reading was taken.
TEST_F(SurfaceStateTest, FirstMeterReadingAlwaysAccepted) {
  fromDaw({0xD7, 0x70});  // strip 7, level 0, never read before
  EXPECT_EQ(mcu.surface.meterTimes[7], loop.now());
}

// Only the low six bits pick the character, because 0x40 is the decimal point: 0x71 reads as '1',
// like 0x31. Codes below 0x20 are shifted up by 0x40, so 0x02 is 'B' and 0x00 is '@'. The string
// starts with digit 9.
TEST(SurfaceTimeTest, ReadsSettledDigitsLeftmostFirst) {
  MCU::Surface s;
  const std::uint8_t leftToRight[10] = {0x20, 0x20, 0x31, 0x20 | 0x40, 0x20, 0x31 | 0x40, 0x20, 0x20, 0x20, 0x31};
  for (int i = 0; i < 10; ++i) s.settledDigits[9 - i] = leftToRight[i];
  EXPECT_EQ(s.time(), "  1  1   1");
  s.settledDigits[9] = 0x02;
  s.settledDigits[8] = 0x00;
  s.settledDigits[0] = 0x7F;  // decimal point and 0x3F
  EXPECT_EQ(s.time(), "B@1  1   ?");
  s.digits.fill(0x35);  // unsettled digits are not read
  EXPECT_EQ(s.time(), "B@1  1   ?");
}

// This needs an MCU of its own, as the fixture's has already been heard from. The meter message
// alone would not call onChange; going online does.
TEST_F(SurfaceStateTest, FirstInputCallsOnChangeEvenWithoutChange) {
  SimLoop l;
  MemoryMidiPort p;
  MCU fresh(l, p);
  int calls = 0;
  fresh.onChange = [&] { ++calls; };
  fresh.start();
  p.inject({0xD0, 0x00});
  l.runReady();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fresh.online);
  EXPECT_EQ(fresh.lastHeard, l.now());
}

// The levels keep changing, on strip 0 from 0 to 12 and on strip 1 at 12, so it is their kind and
// not a lack of change that keeps onChange quiet. A note that repeats the stored velocity is not
// reported either.
TEST_F(SurfaceStateTest, MetersAloneNeverCallOnChange) {
  for (int i = 0; i < 20; ++i) {
    fromDaw({0xD0, static_cast<std::uint8_t>(i % 13), 0xD1, 0x1C});
    loop.advance(0.05);
  }
  EXPECT_EQ(changes, 0);
  fromDaw({0x90, 0x5E, 0x7F});
  EXPECT_EQ(changes, 1);
  fromDaw({0x90, 0x5E, 0x7F});  // same again: no change
  EXPECT_EQ(changes, 1);
}

// The two steps end 11.5 and 12.5 ms after the write, on either side of the 12 ms wait. The raw
// digit and the settled one are separate changes, and each calls onChange.
TEST_F(SurfaceStateTest, DigitsSettleAfterTwelveMilliseconds) {
  fromDaw({0xB0, 0x40, 0x31});
  EXPECT_EQ(changes, 1);  // digits changed
  loop.advance(0.0115);
  EXPECT_EQ(mcu.surface.settledDigits[0], 0x20);
  loop.advance(0.001);
  EXPECT_EQ(mcu.surface.settledDigits[0], 0x31);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(mcu.time(), "         1");
}

// At 16 ms after the first write nothing has settled, since only 8 ms have passed since the
// second. Four more complete the 12, and both digits appear together, so no half-written time is
// ever shown.
TEST_F(SurfaceStateTest, DigitsWrittenInPiecesSettleOnceAfterTheLast) {
  fromDaw({0xB0, 0x40, 0x31});
  loop.advance(0.008);
  fromDaw({0xB0, 0x41, 0x32});  // restarts the wait
  loop.advance(0.008);
  EXPECT_EQ(mcu.surface.settledDigits[0], 0x20);
  loop.advance(0.004);
  EXPECT_EQ(mcu.time(), "        21");
  EXPECT_EQ(changes, 3);  // two digit writes and one settle
}

// By the end of the wait the digit is back at its settled value, so there is nothing to report.
TEST_F(SurfaceStateTest, DigitsThatChangeBackNeverSettle) {
  fromDaw({0xB0, 0x40, 0x31});
  loop.advance(0.005);
  fromDaw({0xB0, 0x40, 0x20});
  // The two digit writes have been counted by now; clearing the count leaves only a settle to be
  // noticed.
  changes = 0;
  loop.advance(0.1);
  EXPECT_EQ(mcu.surface.settledDigits[0], 0x20);
  EXPECT_EQ(changes, 0);
}

// With the reply from startOnline, 62 messages have been logged, so that reply and note 00 have
// dropped out and index 0 is the oldest left. One more message pushes out note 01, and the size
// stays at 60.
TEST_F(SurfaceStateTest, RecentKeepsTheLastSixty) {
  for (int i = 0; i < 61; ++i) fromDaw({0x90, static_cast<std::uint8_t>(i), 0x7F});
  ASSERT_EQ(mcu.recent.size(), 60u);
  EXPECT_EQ(mcu.recent[0], "90 01 7F");
  EXPECT_EQ(mcu.recent.back(), "90 3C 7F");
  fromDaw(lcdWrite(0, "AB"));
  EXPECT_EQ(mcu.recent.back(), "F0 00 00 66 14 12 00 41 42 F7");
  EXPECT_EQ(mcu.recent.list().size(), 60u);
  EXPECT_EQ(mcu.recent.list().front(), "90 02 7F");
}

// The log is written whether or not a message has an effect. Its first entry is the reply that
// brought the surface online, because startOnline does not clear the log.
TEST_F(SurfaceStateTest, IgnoredMessagesAreStillLogged) {
  fromDaw({0x80, 0x5E, 0x00, 0xE9, 0x01, 0x02});
  EXPECT_THAT(mcu.recent.list(), ElementsAre("F0 00 00 66 14 02 F7", "80 5E 00", "E9 01 02"));
}

}  // namespace
}  // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// Random bytes, weighted towards the messages we act on, in random packet sizes: nothing may
// crash (the sanitizer build watches memory), and the state stays within its bounds.
TEST_F(SurfaceStateTest, RandomInputKeepsTheSurfaceSound) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  const std::uint8_t interesting[] = {0xF0, 0xF7, 0x90, 0xB0, 0xD0, 0xE3, 0xE8,
                                      0xE9, 0x00, 0x66, 0x14, 0x12, 0x10, 0x7F};
  for (int packet = 0; packet < 3000; ++packet) {
    // Packets hold 0 to 39 bytes, so empty ones occur and messages are split between packets.
    Bytes bytes(random() % 40);
    for (auto& b : bytes) {
      // About a third of the bytes come from the list, which makes valid headers and statuses far
      // more frequent than evenly spread bytes would.
      b = random() % 3 == 0 ? interesting[random() % std::size(interesting)] : static_cast<std::uint8_t>(random());
    }
    fromDaw(bytes);
    // Time moves on now and then so that waiting timers, such as the one that settles the digits,
    // also run amid the noise.
    if (packet % 50 == 0) loop.advance(0.01);
  }
  EXPECT_LE(mcu.recent.size(), 60u);
  // The bounds are those of the messages themselves: meter levels end at 12, and two seven-bit
  // bytes make at most 16383.
  for (int strip = 0; strip < 8; ++strip) {
    EXPECT_GE(mcu.surface.meters[strip], 0);
    EXPECT_LE(mcu.surface.meters[strip], 12);
  }
  for (int f : mcu.surface.faders) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 16383);
  }
}

}  // namespace
}  // namespace kestrova::testing
