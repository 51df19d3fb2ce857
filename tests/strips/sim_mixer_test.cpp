// The simulated DAW's mixer as the surface sees it: bank arithmetic at the ends, names on the LCD, hidden
// channels, and the lights, fader and pan that follow the surface's presses.

#include <gtest/gtest.h>

#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "strip_world.h"
#include "strips/fit.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova::test {
namespace {

// Members are built in declaration order, and each one takes something from those above it: the
// DAW needs the loop, the MCU needs the loop and the DAW's port. Reordering them would hand out
// references to objects not yet constructed.
struct Mixer {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  Mixer() {
    mcu.start();
    loop.advance(0.1);
  }
  // The short advance runs the loop so that the press and the DAW's answer are through before the
  // test looks at either side.
  void press(std::uint8_t note, std::vector<std::uint8_t> holding = {}) {
    mcu.press(note, holding);
    loop.advance(0.05);
  }
  // Reads the surface's copy of the LCD rather than the DAW's channels, so a name has to make the
  // whole trip to be seen.
  std::vector<std::string> names() const {
    const auto n = stripNamesOf(mcu.surface.lcd);
    return {n.begin(), n.end()};
  }
};

TEST(SimMixer, BanksMoveByEightAndByFewerAtTheEnds) {
  struct Case {
    int channels;
    int from;
    std::uint8_t button;
    bool wholeBanks;
    int to;
  };
  // The highest offset is the channel count less eight, but not below zero. With 40 channels that
  // is 32: Bank Right from 30 would reach 38, so it stops at 32, or stays at 30 when only whole
  // banks are allowed. Single-channel moves (0x30, 0x31) ignore that setting, as 5 to 4 shows.
  const Case cases[] = {
      {40, 0, 0x2F, false, 8},   {40, 30, 0x2F, false, 32}, {40, 32, 0x2F, false, 32}, {40, 30, 0x2F, true, 30},
      {40, 24, 0x2F, true, 32},  {40, 5, 0x2E, false, 0},   {40, 5, 0x2E, true, 5},    {40, 5, 0x30, true, 4},
      {40, 32, 0x31, false, 32}, {12, 0, 0x2F, false, 4},   {5, 0, 0x2F, false, 0},    {0, 0, 0x31, false, 0},
      {64, 50, 0x2F, false, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels from " << c.from << " button " << int(c.button)
                                      << (c.wholeBanks ? " whole banks" : ""));
    Mixer m;
    m.daw.setMixer(mixerOf(bandOf(c.channels)));
    m.daw.setOffset(c.from);
    m.daw.wholeBanks = c.wholeBanks;
    m.press(c.button);
    EXPECT_EQ(m.daw.offset(), c.to);
  }
}

TEST(SimMixer, NamesAreShownInFullWhenTheyFitAndAbbreviatedOtherwise) {
  struct Case {
    const char* name;
    const char* label;
  };
  // A label has at most six characters: "Bass 1" just fits with its space, while "Snare 1" has
  // seven and loses it. Each label must also pass abbreviates().
  const Case cases[] = {
      {"Kick", "Kick"},       {"Bass 1", "Bass 1"},         {"Snare 1", "Snare1"},
      {"Guitar 1", "Guitr1"}, {"Electric Piano", "Elctrc"}, {"Audio 12", "Audi12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimDAW::stripLabel(c.name), c.label);
    EXPECT_TRUE(abbreviates(c.label, c.name)) << c.name;
  }
  Mixer m;
  m.daw.setMixer(mixerOf({"Kick", "/Drums", "Electric Piano", "Bass"}));
  m.loop.advance(0.05);
  EXPECT_EQ(m.names(), (std::vector<std::string>{"Kick", "Elctrc", "Bass", "", "", "", "", ""}));
}

TEST(SimMixer, StripButtonsActOnTheChannelOnThatStrip) {
  Mixer m;
  m.daw.setMixer(mixerOf(bandOf(20)));
  m.daw.setOffset(10);
  m.loop.advance(0.05);
  // Offset 10 plus strip 2 is channel index 12.
  m.press(button::mute1 + 2);
  m.press(button::solo1 + 2);
  m.press(button::recArm1 + 2);
  m.press(button::recArm1 + 3, {button::shift});
  m.press(button::select1 + 4);
  const auto& ch = m.daw.channels();
  EXPECT_TRUE(ch[12].mute && ch[12].solo && ch[12].rec);
  EXPECT_TRUE(ch[13].input && !ch[13].rec);
  EXPECT_TRUE(ch[14].selected);
  for (std::uint8_t note : {button::mute1 + 2, button::solo1 + 2, button::recArm1 + 2, button::select1 + 4})
    EXPECT_EQ(m.mcu.surface.lights[note], 0x7F) << int(note);

  // The lights belong to the channels: a bank move takes them along.
  m.press(0x31);
  // The offset is now 11, so channel 12 has moved from strip 2 to strip 1.
  EXPECT_EQ(m.mcu.surface.lights[button::mute1 + 1], 0x7F);
  EXPECT_EQ(m.mcu.surface.lights[button::mute1 + 2], 0);
  EXPECT_EQ(m.mcu.surface.lights[button::select1 + 3], 0x7F);

  m.press(button::mute1, {button::option});  // clears every mute
  EXPECT_FALSE(m.daw.channels()[12].mute);
  EXPECT_EQ(m.mcu.surface.lights[button::mute1 + 1], 0);
}

TEST(SimMixer, FaderAndVpotFeedback) {
  Mixer m;
  m.daw.setMixer(mixerOf(bandOf(10)));
  m.loop.advance(0.05);
  m.mcu.fader(2, 9000);
  m.loop.advance(1);  // released: the DAW shows where it is
  EXPECT_EQ(m.daw.channels()[2].fader, 9000);
  EXPECT_EQ(m.mcu.surface.faders[2], 9000);

  m.mcu.turnVpot(2, -12);
  m.loop.advance(0.05);
  EXPECT_EQ(m.daw.channels()[2].pan, -12);
  // The lower line starts at 56 with seven characters per strip, so strip 2 covers 70 to 76.
  EXPECT_EQ(std::string(m.mcu.surface.lcd.begin() + 56 + 14, m.mcu.surface.lcd.begin() + 56 + 21), "  -12  ");
  m.press(0x22);
  EXPECT_EQ(m.daw.channels()[2].pan, 0);
  EXPECT_EQ(std::string(m.mcu.surface.lcd.begin() + 56 + 14, m.mcu.surface.lcd.begin() + 56 + 21), "   0   ");
}

}  // namespace
}  // namespace kestrova::test
