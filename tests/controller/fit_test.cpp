#include "strips/fit.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestrova {
namespace {

Project::Track track(int n, std::string name, bool selected = false) {
  return Project::Track{n, std::move(name), false, false, false, false, selected, "", "", true};
}

Project projectOf(std::vector<std::pair<int, std::string>> tracks) {
  Project p;
  for (auto& [n, name] : tracks) p.tracks.push_back(track(n, name));
  return p;
}

Project numbered(const std::string& stem, int count) {
  Project p;
  for (int n = 1; n <= count; ++n) p.tracks.push_back(track(n, stem + " " + std::to_string(n)));
  return p;
}

StripNames names(std::vector<std::string> shown) {
  StripNames out;
  for (size_t i = 0; i < shown.size() && i < 8; ++i) out[i] = shown[i];
  return out;
}

TEST(Abbreviates, SubsequenceIgnoringCaseAndSpaces) {
  struct Case {
    const char* shortName;
    const char* longName;
    bool want;
  };
  const Case cases[] = {
      {"Bass", "Bass Guitar", true},
      {"ElcPno", "Electric Piano", true},
      {"Lead Vx", "LeadVox", true},
      {"AUD 1", "audio 10", true},
      {"uitar", "Guitar", true},  // need not start at the first character
      {"", "Drums", false},
      {"   ", "Drums", false},
      {"Kick", "Snare", false},
      {"Bassx", "Bass", false},
      {"Sna", "", false},
      {"ÉLAN", "élan vital", true},     // lower-cased beyond ASCII
      {"e\u0301", "cafe\u0301", true},  // a combining accent belongs to its letter
      {"e",
       "caf"
       "e\u0301",
       false},                         // a bare e is not the accented one
      {"\u00e9", "cafe\u0301", true},  // the same accented letter, composed or not
      {"CAFE\u0301", "caf\u00e9 au lait", true},
      {"\u00c5", "a\u030a", true},  // upper-case composed against lower-case decomposed
      {"a\u030a", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(abbreviates(c.shortName, c.longName), c.want) << c.shortName << " / " << c.longName;
}

// Ardour shortens a name to six characters for its strips, dropping spaces, then vowels, then lower-case letters
// from the end; these pairs are what a real Ardour showed on its LCD. Fitting must line them up at every bank.
TEST(Fit, ArdourShortNamesFitTheFullNames) {
  const std::pair<const char*, const char*> shown[] = {
      {"Kick Drum Inside", "KckDrs"}, {"Snare Top Mic", "SnrTpM"},       {"Overheads Stereo", "vrhdsS"},
      {"Bass DI Clean", "BssDCl"},    {"Rhythm Guitar Left", "RhytGL"},  {"Rhythm Guitar Right", "RhytGR"},
      {"Lead Vocal Main", "LdVclM"},  {"Backing Vocals High", "BckVsH"}, {"Grand Piano", "GrndPn"},
      {"Strings Pad Wide", "StrsPW"}, {"Synth Lead Saw", "SyntLS"},      {"Room Ambience", "Rmmbnc"},
  };
  std::vector<Project::Track> tracks;
  for (const auto& [full, lcd] : shown) {
    EXPECT_TRUE(abbreviates(lcd, full)) << lcd << " / " << full;
    tracks.push_back(track(static_cast<int>(tracks.size()) + 1, full));
  }
  for (int offset : {0, 2, 4}) {
    FitContext context;
    for (int i = 0; i < 8; ++i) context.names[static_cast<size_t>(i)] = shown[offset + i].second;
    EXPECT_EQ(fitCandidates(tracks, context.names), std::vector<int>{offset});
    EXPECT_EQ(fitOffset(tracks, context), offset);
  }
}

TEST(StripNames, CellsAreRepairedAndTrimmed) {
  std::array<std::uint8_t, 112> lcd;
  lcd.fill(' ');
  const std::string upper =
      " Kick  Snare\t\xFF"
      "Bass   Lead Vx       ";
  std::copy(upper.begin(), upper.end(), lcd.begin());
  // A line-two cell must not leak into the names.
  lcd[56] = 'Z';
  const StripNames got = stripNamesOf(lcd);
  EXPECT_EQ(got[0], "Kick");
  EXPECT_EQ(got[1], "Snare\t\uFFFD");  // only leading and trailing white space goes
  EXPECT_EQ(got[2], "Bass");
  EXPECT_EQ(got[3], "Lead Vx");
  for (int i = 4; i < 8; ++i) EXPECT_EQ(got[i], "") << i;
  // A short buffer gives blank names rather than reading past it.
  std::array<std::uint8_t, 10> shortLcd;
  shortLcd.fill('A');
  const StripNames partial = stripNamesOf(shortLcd);
  EXPECT_EQ(partial[0], "AAAAAAA");
  EXPECT_EQ(partial[1], "AAA");
  EXPECT_EQ(partial[2], "");
}

TEST(StripNames, TransientWordsAreCaseSensitive) {
  for (const char* w : {"Mute", "Solo", "Rec", "Volume", "Pan", "Select"}) EXPECT_TRUE(isTransient(w)) << w;
  for (const char* w : {"volume", "MUTE", "Pan ", ""}) EXPECT_FALSE(isTransient(w)) << w;
}

// Folded names are kept between fits; a bank move, renamed tracks and a cache that fills and starts over must
// each give the answer a fit from scratch gives.
TEST(Fit, FoldedNamesKeptBetweenFitsNeverGiveAStaleAnswer) {
  auto label = [](int n) {  // "#05x" fits track 5 alone
    return std::string(n < 10 ? "#0" : "#") + std::to_string(n) + "x";
  };
  FoldCache folds;
  Project p;
  for (int n = 1; n <= 40; ++n) p.tracks.push_back(track(n, "Gtr \xC3\xA9 " + label(n)));  // not plain ASCII
  FitContext ctx;
  for (int round = 0; round < 700; ++round) {
    const int offset = (round * 7) % 33;
    std::vector<std::string> shown;
    for (int i = 0; i < 8; ++i) shown.push_back("\xC3\xA9" + label(offset + i + 1));
    ctx.names = names(shown);
    folds.trim();
    const auto cached = fitOffset(p.tracks, ctx, &folds);
    ASSERT_EQ(cached, fitOffset(p.tracks, ctx)) << "round " << round;
    ASSERT_EQ(cached, offset) << "round " << round;
    // Every other round the tracks get new names, so the cache outgrows its bound and starts over, more than once.
    if (round % 2 == 1)
      for (auto& t : p.tracks) t.name = "Gtr \xC3\xA9 r" + std::to_string(round) + " " + label(t.n);
  }
}

TEST(Fit, ShortListAndEmptyCases) {
  const Project kick = projectOf({{1, "Kick"}, {2, "Snare"}, {3, "Bass"}});
  FitContext ctx;
  ctx.names = names({"Kick", "Snare", "Bass"});
  EXPECT_EQ(fitCandidates(kick.tracks, ctx.names), std::vector<int>{0});
  EXPECT_EQ(fitOffset(kick.tracks, ctx), 0);

  const Project single = projectOf({{1, "Kick"}});
  ctx.names = names({});
  EXPECT_EQ(fitOffset(single.tracks, ctx), std::nullopt);  // a blank strip never fits a named track
  EXPECT_EQ(fitOffset({}, ctx), std::nullopt);

  // A single listed track fits on its own.
  ctx.names = names({"Kick"});
  EXPECT_EQ(fitOffset(single.tracks, ctx), 0);

  // Tracks with empty names fit anything.
  const Project unnamed = projectOf({{1, ""}, {2, ""}});
  ctx.names = names({"Foo", "Bar"});
  EXPECT_EQ(fitCandidates(unnamed.tracks, ctx.names), (std::vector<int>{0, 1}));
}

TEST(Fit, ShortListNeedsMoreThanOneTrackShown) {
  // A blank strip facing a named track rules an offset out, so only offsets that run off the
  // end of the list are candidates here: 1 and 2, neither full.
  const Project p = projectOf({{1, "Kick"}, {2, "Kick"}, {3, "Kick"}});
  FitContext ctx;
  ctx.names = names({"Kick", "Kick"});
  EXPECT_EQ(fitCandidates(p.tracks, ctx.names), (std::vector<int>{1, 2}));
  EXPECT_EQ(fitOffset(p.tracks, ctx), 1);
  // Only the last track on the strips: not enough on its own, but memory settles it.
  ctx.names = names({"Kick"});
  EXPECT_EQ(fitCandidates(p.tracks, ctx.names), std::vector<int>{2});
  EXPECT_EQ(fitOffset(p.tracks, ctx), std::nullopt);
  ctx.lastOffset = 2;
  EXPECT_EQ(fitOffset(p.tracks, ctx), 2);
}

TEST(Fit, TieBreakers) {
  Project p = numbered("Audio", 20);
  const StripNames shown =
      names({"Audio 1", "Audio 2", "Audio 3", "Audio 4", "Audio 5", "Audio 6", "Audio 7", "Audio 8"});
  ASSERT_EQ(fitCandidates(p.tracks, shown), (std::vector<int>{0, 10, 18}));

  Project selected3 = p;
  selected3.tracks[2].selected = true;
  Project selected13 = p;
  selected13.tracks[12].selected = true;

  struct Case {
    const char* what;
    const Project* project;
    std::optional<int> selectedStrip;
    std::optional<ExpectedOffset> expected;
    std::optional<int> lastOffset;
    std::optional<int> want;
  };
  const double now = 100;
  const Case cases[] = {
      {"nothing settles two full candidates", &p, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"selection on the third strip", &selected3, 2, std::nullopt, std::nullopt, 0},
      {"selection picks the other full candidate", &selected13, 2, std::nullopt, 0, 10},
      {"selection that is no candidate falls through", &selected3, 5, std::nullopt, 18, 18},
      {"selected track but no Select light", &selected3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"expectation", &p, std::nullopt, ExpectedOffset{10, now + 1}, 0, 10},
      {"expired expectation", &p, std::nullopt, ExpectedOffset{10, now}, 0, 0},
      {"expectation that is no candidate", &p, std::nullopt, ExpectedOffset{5, now + 1}, 18, 18},
      {"selection wins over expectation", &selected3, 2, ExpectedOffset{10, now + 1}, std::nullopt, 0},
      {"memory 0", &p, std::nullopt, std::nullopt, 0, 0},
      {"memory 10", &p, std::nullopt, std::nullopt, 10, 10},
      {"memory 18", &p, std::nullopt, std::nullopt, 18, 18},
      {"memory that is no candidate", &p, std::nullopt, std::nullopt, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    FitContext ctx{shown, c.selectedStrip, c.project, c.expected, now, c.lastOffset};
    EXPECT_EQ(fitOffset(c.project->tracks, ctx), c.want) << c.what;
  }
}

TEST(Fit, SelectionUsesTheTracksOwnIndexOrItsNumber) {
  // The selected track is not in the list: its number stands in for its index.
  Project p = projectOf({{1, "Kick"}, {2, "Snare"}, {3, "Bass"}, {4, "Keys"}});
  Project withSel = p;
  withSel.tracks.push_back(track(9, "Gtr", true));
  FitContext ctx{names({"Kick", "Snare", "Bass", "Keys"}), 0, &withSel, std::nullopt, 0, std::nullopt};
  // 9 - 1 - 0 = 8 is no candidate; the short list decides.
  EXPECT_EQ(fitOffset(p.tracks, ctx), 0);
}

TEST(Fit, TransientWordsFitAnyTrack) {
  const Project p = projectOf({{1, "Kick"}, {2, "Snare"}});
  FitContext ctx;
  ctx.names = names({"Kick", "Volume"});
  EXPECT_EQ(fitOffset(p.tracks, ctx), 0);
  ctx.names = names({"Kick", "volume"});
  EXPECT_EQ(fitOffset(p.tracks, ctx), std::nullopt);
}

TEST(StripTracks, FollowTheMapThenTheFillThenTheProject) {
  const Project p = projectOf({{1, "Kick"}, {2, "Snare"}, {5, "Bass"}});
  auto numbersOf = [](const std::vector<Project::Track>& ts) {
    std::vector<int> ns;
    for (const auto& t : ts) ns.push_back(t.n);
    return ns;
  };
  EXPECT_EQ(numbersOf(stripTracksOf(p, std::vector<int>{5, 7, 1}, true)), (std::vector<int>{5, 1}));
  EXPECT_EQ(numbersOf(stripTracksOf(p, std::nullopt, true)), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(numbersOf(stripTracksOf(p, std::nullopt, false)), (std::vector<int>{1, 2, 5}));

  const auto filled = filledTracksOf(p);
  ASSERT_EQ(filled.size(), 5u);
  EXPECT_EQ(filled[2], (Project::Track{3, "", false, false, false, false, false, "", "", true}));
  EXPECT_EQ(filled[4].name, "Bass");
  // Nothing to fill, and a misread huge number is not padded out.
  EXPECT_EQ(filledTracksOf(projectOf({{1, "A"}, {2, "B"}})).size(), 2u);
  EXPECT_EQ(filledTracksOf(projectOf({{1, "A"}, {2000000000, "B"}})).size(), 2u);
  EXPECT_TRUE(filledTracksOf(Project{}).empty());
  // The first track with a number fills its place; numbers below 1 have none.
  const auto odd = filledTracksOf(projectOf({{-2, "Neg"}, {4, "Bass"}, {4, "Dup"}}));
  ASSERT_EQ(numbersOf(odd), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(odd[3].name, "Bass");
  EXPECT_EQ(odd[0].name, "");
}

struct OffsetFixture : ::testing::Test {
  std::optional<std::vector<int>> stripMap;
  bool markerMode = false;
  std::optional<int> lastOffset;
  bool stripFill = false;

  std::optional<int> strict(const Project& p, StripNames shown) {
    FitContext ctx;
    ctx.names = shown;
    ctx.lastOffset = lastOffset;
    return strictOffsetOf(p, ctx, OffsetState{stripMap, markerMode, lastOffset, stripFill});
  }
};

TEST_F(OffsetFixture, GapFilledListFitsWhenTheReadMissedTracks) {
  const Project p = projectOf({{1, "Kick"}, {2, "Snare"}, {5, "Bass"}});
  const StripNames shown = names({"Kick", "Snare", "Folder", "Stack", "Bass"});
  EXPECT_EQ(strict(p, shown), 0);
  EXPECT_TRUE(stripFill);
  EXPECT_EQ(lastOffset, 0);
  EXPECT_EQ(stripPosOf(stripTracksOf(p, stripMap, stripFill), 5, false), 4);

  // Once the plain list fits again, the fill is dropped.
  EXPECT_EQ(strict(p, names({"Kick", "Snare", "Bass"})), 0);
  EXPECT_FALSE(stripFill);
}

TEST_F(OffsetFixture, NoOffsetKeepsTheLastOne) {
  const Project p = projectOf({{1, "Kick"}, {2, "Snare"}, {3, "Bass"}});
  EXPECT_EQ(strict(p, names({"Kick", "Snare", "Bass"})), 0);
  EXPECT_EQ(strict(p, names({"Nope"})), std::nullopt);
  EXPECT_EQ(lastOffset, 0);

  markerMode = true;
  EXPECT_EQ(strict(p, names({"Kick", "Snare", "Bass"})), std::nullopt);
  EXPECT_EQ(lastOffset, 0);
}

TEST_F(OffsetFixture, MapDecidesTheListAndMissingTracksHaveNoStrip) {
  const Project p = projectOf({{1, "Kick"}, {2, "Snare"}, {3, "Folder"}, {4, "Bass"}});
  stripMap = std::vector<int>{1, 2, 4};
  EXPECT_EQ(strict(p, names({"Kick", "Snare", "Bass"})), 0);
  EXPECT_EQ(lastOffset, 0);
  const auto tracks = stripTracksOf(p, stripMap, stripFill);
  EXPECT_EQ(stripPosOf(tracks, 4, true), 2);
  constexpr std::int64_t noStrip = -4611686018427387904LL;  // -2^62: far below any offset arithmetic
  EXPECT_EQ(stripPosOf(tracks, 9, true), noStrip);
  EXPECT_EQ(stripPosOf(tracks, 3, true), noStrip);
  EXPECT_EQ(stripPosOf(tracks, 9, false), 8);

  // The map does not fit: absent, and the memory stays.
  lastOffset = 7;
  EXPECT_EQ(strict(p, names({"Kick", "Folder"})), std::nullopt);
  EXPECT_EQ(lastOffset, 7);
}

}  // namespace
}  // namespace kestrova
