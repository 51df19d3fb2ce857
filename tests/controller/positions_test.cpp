#include "controller/positions.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrova {
namespace {

TEST(SongPos, ParsesTheTimeDisplay) {
  struct Case {
    const char* text;
    std::optional<SongPos> want;
  };
  const Case cases[] = {
      {"  5 3 2 61", SongPos{5, 3, 2, 61}},
      {"1234567890", SongPos{123, 45, 67, 890}},
      {" 12 1     ", SongPos{12, 1, 1, 1}},
      {" -1 1 1  1", SongPos{-1, 1, 1, 1}},
      {"+1  1 1  1", SongPos{1, 1, 1, 1}},
      {"  1 1 x  1", SongPos{1, 1, 1, 1}},  // a non-numeric division reads as 1
      // Ardour: beat, a space and four-digit ticks, so the division field reads 0: the first division.
      {"00101 0000", SongPos{1, 1, 1, 0}},
      {"01203 0480", SongPos{12, 3, 1, 480}},
      {"  5 3 0  1", SongPos{5, 3, 1, 1}},
      {"  5 3 2 6", std::nullopt},    // 9 characters
      {"  5 3 2 611", std::nullopt},  // 11 characters
      {"     1 1 1", std::nullopt},   // blank bar
      {"  5   1  1", std::nullopt},   // blank beat
      {"  5x3 1  1", std::nullopt},   // non-numeric beat
      {" - 3 1  1 ", std::nullopt},   // a lone sign is no number
      {"+-1 1 1  1", std::nullopt},   // one sign at most
      {"00:01:02.0", std::nullopt},   // SMPTE-looking text
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SongPos::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(SongPos, CountsCharactersNotBytes) {
  // Ten user-perceived characters, one of them two bytes long.
  EXPECT_EQ(SongPos::parse("  5 3 2 6\xC3\xA9"), (SongPos{5, 3, 2, 1}));
  // Invalid bytes still give ten characters or none, never a crash.
  EXPECT_EQ(SongPos::parse("\xFF\xFE"
                           "5 3 2 61  "),
            std::nullopt);
}

TEST(SongPos, BeatsPerBarFromTheSignature) {
  struct Case {
    const char* sig;
    double want;
  };
  const Case cases[] = {
      {"4/4", 4}, {"6/8", 6}, {"3/4", 3}, {"7", 7}, {"/5/8", 5}, {"", 4}, {"x/4", 4}, {"/", 4}, {"nan/4", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(beatsPerBarOf(c.sig), c.want) << c.sig;
}

TEST(SongPos, BarsAndBarLines) {
  struct Case {
    SongPos pos;
    double beatsPerBar;
    bool parked;
    double bars;
    LineBar line;
  };
  const Case cases[] = {
      {{3, 4, 1, 1}, 6, true, 3.5, {3, false}},
      {{8, 4, 4, 1}, 4, true, 8.9375, {9, true}},    // just before the line: that line
      {{8, 4, 4, 1}, 4, false, 8.9375, {8, false}},  // playing never rounds up
      {{8, 4, 2, 1}, 4, true, 8.8125, {8, false}},
      {{8, 1, 3, 100}, 4, true, 8.15078125, {8, true}},  // half a beat and 99 ticks of 960 into bar 8
      {{2, 1, 1, 1}, 0.5, true, 2, {2, true}},           // a signature below 1 counts as 1
      {{2, 2, 1, 1}, 0.5, false, 3, {2, false}},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(barsOf(c.pos, c.beatsPerBar), c.bars) << c.pos.bar << "." << c.pos.beat;
    EXPECT_EQ(lineBarOf(c.pos, c.beatsPerBar, c.parked), c.line) << c.pos.bar << "." << c.pos.beat;
  }
}

}  // namespace
}  // namespace kestrova
