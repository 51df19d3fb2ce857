// Endpoints, the greeting loop and the handshake replies.

#include "surface_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace kestrova::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HandshakeTest : public SurfaceTest {};

TEST_F(HandshakeTest, StartCreatesEndpointsOnceAndGreetsAtOnce) {
  mcu.start();
  mcu.start();
  EXPECT_EQ(port.openCount(), 1);
  EXPECT_EQ(port.name(), "Kestrova");
  EXPECT_THAT(sent(), ElementsAre(hostQuery()));
}

TEST_F(HandshakeTest, GreetsEveryTwoSecondsUntilAnythingArrives) {
  mcu.start();
  loop.advance(1.999);
  EXPECT_EQ(sent().size(), 1u);
  loop.advance(0.001);
  EXPECT_EQ(sent().size(), 2u);
  loop.advance(2.0);
  EXPECT_THAT(sent(), ElementsAre(hostQuery(), hostQuery(), hostQuery()));

  fromDaw({0xFE});  // even active sensing counts as the DAW talking
  EXPECT_TRUE(mcu.online);
  port.clearSent();
  loop.advance(2.999);  // until a host that has drawn nothing is asked to start over
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_FALSE(mcu.greeting);
}

TEST_F(HandshakeTest, AHostThatDrawsNothingAfterTheHandshakeIsAskedToStartOverAFewTimes) {
  const Bytes startOver = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x04, 0xF7};
  mcu.start();
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7});  // a device query, then silence
  port.clearSent();
  loop.advance(3.0);
  EXPECT_THAT(sent(), ElementsAre(startOver, hostQuery()));
  // Waits of 6 s, then 12 s; then it is left alone.
  port.clearSent();
  loop.advance(5.5);
  EXPECT_THAT(sent(), IsEmpty());
  loop.advance(0.5);
  EXPECT_THAT(sent(), ElementsAre(startOver, hostQuery()));
  loop.advance(12.0);
  EXPECT_EQ(sent().size(), 4u);
  port.clearSent();
  loop.advance(100.0);
  EXPECT_THAT(sent(), IsEmpty());

  // Going offline and online again starts afresh; a host that draws is never asked.
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x0F, 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 'K', 'i', 'c', 'k', 0xF7});
  port.clearSent();
  loop.advance(60.0);
  EXPECT_THAT(sent(), IsEmpty());
  EXPECT_TRUE(mcu.drawn);
}

struct Reply {
  const char* name;
  Bytes request;
  Bytes answer;  // empty: no answer
};
// Cases show by name in test listings.
void PrintTo(const Reply& c, std::ostream* os) { *os << c.name; }

class HandshakeReplyTest : public HandshakeTest, public ::testing::WithParamInterface<Reply> {};

TEST_P(HandshakeReplyTest, AnswersWhileOnlineAndOffline) {
  const Reply& r = GetParam();
  for (bool online : {false, true}) {
    SCOPED_TRACE(online ? "online" : "offline");
    if (online)
      startOnline();
    else {
      mcu.start();
      port.clearSent();
      mcu.online = false;
    }
    fromDaw(r.request);
    if (r.answer.empty()) {
      EXPECT_THAT(sent(), IsEmpty());
    } else {
      EXPECT_THAT(sent(), ElementsAre(r.answer));
    }
    port.clearSent();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HandshakeReplyTest,
    ::testing::Values(Reply{"DeviceQuery", {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7}, hostQuery()},
                      Reply{"HostReplyAnyContents",
                            {0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xF7},
                            {0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 'K', 'S', 'T', 'R', 'V', 'A', '1', 0xF7}},
                      Reply{"VersionRequest",
                            {0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7},
                            {0xF0, 0x00, 0x00, 0x66, 0x14, 0x14, 0x56, 0x31, 0x2E, 0x30, 0x30, 0xF7}},
                      // Other headers and short messages are not ours.
                      Reply{"UniversalInquiry", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {}},
                      Reply{"OtherModel", {0xF0, 0x00, 0x00, 0x66, 0x15, 0x00, 0xF7}, {}},
                      Reply{"HeaderOnly", {0xF0, 0x00, 0x00, 0x66, 0x14, 0xF7}, {}},
                      Reply{"UnknownCommand", {0xF0, 0x00, 0x00, 0x66, 0x14, 0x61, 0xF7}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, GoOfflineTwiceRunsExactlyOneGreetingLoop) {
  startOnline();
  const Bytes offline = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x0F, 0x7F, 0xF7};
  // Both commands in one packet list, then a third in its own.
  Bytes twice = offline;
  twice.insert(twice.end(), offline.begin(), offline.end());
  port.inject(twice);
  loop.runReady();
  EXPECT_FALSE(mcu.online);
  EXPECT_TRUE(mcu.greeting);
  EXPECT_EQ(changes, 1);  // the listener hears that we went offline
  EXPECT_EQ(sent().size(), 1u);
  loop.advance(0.5);
  fromDaw(offline);  // a third, while already offline and greeting
  EXPECT_FALSE(mcu.online);
  EXPECT_EQ(sent().size(), 1u);
  port.clearSent();
  loop.advance(6.0);
  EXPECT_EQ(sent().size(), 3u);  // one query every 2 s, not two
}

TEST_F(HandshakeTest, OfflineSoonAfterComingOnlineKeepsTheRunningLoop) {
  mcu.start();
  fromDaw({0x90, 0x5E, 0x7F});
  loop.advance(1.0);
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x0F, 0xF7});
  EXPECT_EQ(sent().size(), 1u);  // the first loop has not seen us online yet: it carries on
  loop.advance(1.0);
  EXPECT_EQ(sent().size(), 2u);
  loop.advance(2.0);
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(HandshakeTest, OfflineThenAnyInputComesBackOnlineAndStopsGreeting) {
  startOnline();
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x0F, 0xF7});
  changes = 0;
  fromDaw({0xD0, 0x05});  // a meter reading alone
  EXPECT_TRUE(mcu.online);
  EXPECT_EQ(changes, 1);
  port.clearSent();
  loop.advance(2.999);  // the greeting has stopped (a host that draws nothing is asked to start over at 3 s)
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(HandshakeTest, ResetClearsTheSurfaceAndGreetsAtOnce) {
  startOnline();
  fromDaw({0x90, 0x5E, 0x7F, 0xB0, 0x40, 0x31, 0xB0, 0x30, 0x05, 0xE2, 0x10, 0x20,
           0xD3, 0x0C, 0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 'A',  'B',  0xF7});
  loop.advance(0.1);
  mcu.touching = 4;
  const auto recentBefore = mcu.recent.size();
  port.clearSent();
  changes = 0;

  mcu.reset();
  EXPECT_EQ(mcu.surface, MCU::Surface());
  EXPECT_FALSE(mcu.online);
  EXPECT_FALSE(mcu.lastHeard.has_value());
  EXPECT_EQ(changes, 1);
  EXPECT_THAT(sent(), ElementsAre(hostQuery()));
  // Not reset: the log and the touched fader.
  EXPECT_EQ(mcu.recent.size(), recentBefore);
  EXPECT_EQ(mcu.touching, 4);
  loop.advance(2.0);
  EXPECT_EQ(sent().size(), 2u);
}

// A host as met in practice: it never answers our greeting but sends its own device query,
// mixes in SysEx for other devices, and writes the LCD and the time display in small pieces.
TEST_F(HandshakeTest, HostSessionAsRealHostsDriveIt) {
  const Bytes confirm = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 'K', 'S', 'T', 'R', 'V', 'A', '1', 0xF7};
  const Bytes version = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x14, 'V', '1', '.', '0', '0', 0xF7};
  mcu.start();
  loop.advance(0.5);
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7});  // device query instead of a reply
  EXPECT_TRUE(mcu.online);
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 'K', 'S', 'T', 'R', 'V', 'A', '1', 0x11, 0x22, 0x33, 0x44, 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0x00, 0xF7});
  // SysEx meant for others: a universal inquiry, an extender's LCD, another model's LCD.
  fromDaw({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x15, 0x12, 0x00, 'X', 'X', 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x10, 0x12, 0x38, 'Y', 'Y', 0xF7});

  // Strip names cell by cell, one character alone, and one write split over two packet lists.
  const char* names[] = {"Kick   ", "Snare  ", "Bass   "};
  for (int cell = 0; cell < 3; ++cell) {
    Bytes m = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, static_cast<std::uint8_t>(cell * 7)};
    m.insert(m.end(), names[cell], names[cell] + 7);
    m.push_back(0xF7);
    fromDaw(m);
  }
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x38, 'L', 0xF7});
  fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x15, 'K', 'e'});
  fromDaw({'y', 's', 0xF7});

  // The time display one digit per packet, 2 ms apart: "  1  1   1" settles once, after the last.
  const std::uint8_t leftToRight[10] = {0x20, 0x20, 0x31, 0x20, 0x20, 0x31 | 0x40, 0x20, 0x20, 0x20, 0x31};
  changes = 0;
  for (int i = 9; i >= 0; --i) {
    const std::uint8_t digit = leftToRight[9 - i];
    if (digit == 0x20) continue;  // unchanged
    fromDaw({0xB0, static_cast<std::uint8_t>(0x40 + i), digit});
    loop.advance(0.002);
  }
  EXPECT_EQ(changes, 3);  // one per digit written
  EXPECT_EQ(mcu.time(), "          ");
  loop.advance(0.011);
  EXPECT_EQ(mcu.time(), "  1  1   1");
  EXPECT_EQ(changes, 4);

  const std::string lcd(mcu.surface.lcd.begin(), mcu.surface.lcd.end());
  EXPECT_EQ(lcd.substr(0, 28), "Kick   Snare  Bass   Keys   ");
  EXPECT_EQ(lcd.substr(56, 2), "L ");
  EXPECT_EQ(std::count(lcd.begin(), lcd.end(), 'X') + std::count(lcd.begin(), lcd.end(), 'Y'), 0);

  EXPECT_THAT(sent(), ElementsAre(hostQuery(), hostQuery(), confirm, version));
  port.clearSent();
  loop.advance(10.0);
  EXPECT_THAT(sent(), IsEmpty());  // online: the greeting has stopped
  EXPECT_TRUE(mcu.online);
}

TEST_F(HandshakeTest, WithoutMidiNothingIsSentAndNothingBreaks) {
  MemoryMidiPort none(false);
  MCU lonely(loop, none);
  lonely.start();
  lonely.press(0x5E);
  lonely.fader(0, 100);
  loop.advance(10.0);
  EXPECT_TRUE(none.sent().empty());
  EXPECT_FALSE(lonely.online);
  EXPECT_EQ(lonely.surface.faders[0], 100);
}

TEST_F(HandshakeTest, InputAfterDestructionIsHarmless) {
  SimLoop local;
  MemoryMidiPort localPort;
  {
    MCU gone(local, localPort);
    gone.start();
    localPort.inject({0x90, 0x10, 0x7F});  // posted, not yet run
  }
  localPort.inject({0x90, 0x11, 0x7F});  // stopped receiving: nothing posted
  local.advance(5.0);                    // the posted input and the greeting timer find nobody
  EXPECT_EQ(localPort.sent().size(), 1u);
}

TEST_F(HandshakeTest, BytesArriveOnlyThroughTheLoop) {
  mcu.start();
  port.inject({0x90, 0x5E, 0x7F});
  EXPECT_EQ(mcu.surface.lights[0x5E], 0);  // not yet: the receiver only posts
  loop.runReady();
  EXPECT_EQ(mcu.surface.lights[0x5E], 0x7F);
}

}  // namespace
}  // namespace kestrova::testing
