// The note numbers of the strip buttons as the DAW receives them, spelled out byte by byte: a swapped or shifted
// constant on our side fails here even where the simulated DAW would read it back the same way.

#include <gtest/gtest.h>

#include "strip_world.h"

namespace kestrova::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct WireNotes : ::testing::Test, StripWorld {
  void SetUp() override { startWith(bandOf(20)); }
  void showFrom(int offset) {
    daw.setOffset(offset);
    advance(0.5);
    ASSERT_EQ(controller.strictOffset(), offset);
  }
  // The first press the surface sent from now on: note on, then note off.
  Bytes firstPress() const {
    const Bytes bytes = sent();
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min<std::size_t>(bytes.size(), 6)));
  }
};

TEST_F(WireNotes, VPotPushIsNote0x20To0x27ForStrips1To8) {
  const Bytes cases[] = {
      {0x90, 0x20, 0x7F, 0x90, 0x20, 0x00}, {0x90, 0x21, 0x7F, 0x90, 0x21, 0x00}, {0x90, 0x22, 0x7F, 0x90, 0x22, 0x00},
      {0x90, 0x23, 0x7F, 0x90, 0x23, 0x00}, {0x90, 0x24, 0x7F, 0x90, 0x24, 0x00}, {0x90, 0x25, 0x7F, 0x90, 0x25, 0x00},
      {0x90, 0x26, 0x7F, 0x90, 0x26, 0x00}, {0x90, 0x27, 0x7F, 0x90, 0x27, 0x00},
  };
  showFrom(0);
  for (int strip = 0; strip < 8; ++strip) {
    SCOPED_TRACE(::testing::Message() << "strip " << strip + 1);
    daw.select(strip);
    advance(0.5);
    ASSERT_EQ(controller.selectedStrip(), strip);
    clearSent();
    controller.panToCentre();
    EXPECT_EQ(sent(), cases[strip]);
  }
}

TEST_F(WireNotes, BankAndChannelMovesAreNotes0x2ETo0x31) {
  struct Case {
    const char* button;
    int offset;
    int first, last;  // the viewing window that needs the move
    Bytes press;
  };
  const Case cases[] = {
      {"Bank Left", 12, 1, 4, {0x90, 0x2E, 0x7F, 0x90, 0x2E, 0x00}},
      {"Bank Right", 0, 17, 20, {0x90, 0x2F, 0x7F, 0x90, 0x2F, 0x00}},
      {"Channel Left", 4, 3, 6, {0x90, 0x30, 0x7F, 0x90, 0x30, 0x00}},
      {"Channel Right", 0, 7, 9, {0x90, 0x31, 0x7F, 0x90, 0x31, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    showFrom(c.offset);
    clearSent();
    controller.view(c.first, c.last);
    advance(0.01);
    EXPECT_EQ(firstPress(), c.press);
    settle();
  }
}

}  // namespace
}  // namespace kestrova::test
