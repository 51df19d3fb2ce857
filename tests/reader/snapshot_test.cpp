// Snapshots of fixture windows: the ruler's scale, headers, lanes and regions, and what a missing or odd
// part of the window does to the result.

#include <gtest/gtest.h>

#include "reader/bars.h"
#include "reader_rig.h"

namespace kestrova {
namespace {

using test::ReaderRig;

// Compares what the window reader makes of small element trees with the expected projects. The
// first two tests check the helpers that turn x positions into bars and header descriptions into
// track numbers and names. The other tests build a ReaderRig, alter its tree where needed and call
// read(), which waits for the worker and returns what the completion got. The reader itself keeps
// layout() and phases() between reads, so these are looked at after the read they belong to.
TEST(ReaderBars, QuantisesToSixteenthsNearbyElseTo960ths) {
  struct Case {
    double raw, bar;
  };
  // The pairs sit on either side of a tolerance of 0.025 bar around each sixteenth (0.0625 bar).
  // 2.0249 is 0.0249 from 2.0 and snaps to it; 2.0251 is too far and goes to the nearest 960th,
  // 1944/960 = 2.025. The last case lies midway between two sixteenths, 0.03125 from both, and so
  // keeps its 960th.
  for (auto c : {Case{2.0249, 2.0}, Case{2.0251, 2.025}, Case{2.0374, 2.0375}, Case{2.0376, 2.0625}, Case{0.95, 0.9375},
                 Case{6.0, 6.0}, Case{11.1, 11.1}, Case{0.5 + 1.0 / 32, 0.5 + 30.0 / 960}}) {
    EXPECT_EQ(quantiseBar(c.raw), c.bar) << c.raw;
  }
  // Bar 1 lies at x = 100 and a bar is 10 wide, so x = 150 gives 1 + 50 / 10 = 6 and x = 201 gives
  // 1 + 101 / 10 = 11.1.
  const BarScale scale{100, 10};
  EXPECT_EQ(scale.bar(150), 6.0);
  EXPECT_EQ(scale.bar(201), 11.1);
}

TEST(ReaderBars, TrackNumbersAndNamesFromDescriptions) {
  struct Case {
    const char* description;
    std::optional<int> n;
    const char* name;
  };
  // A number needs exactly "Track", one space and digits that fit an int; ".1" may follow and is
  // dropped, but "½" makes it no number. The name runs from the first opening quote to the last
  // closing one, which keeps inner quotes whole. Without such a pair in that order the whole
  // description is the name, even when the number was read.
  for (auto c : {Case{"Track 12 \u201cBass\u201d", 12, "Bass"}, Case{"Track 3.1 \u201cTake\u201d", 3, "Take"},
                 Case{"Track 7", 7, "Track 7"}, Case{"Track x", std::nullopt, "Track x"},
                 Case{"Track  4", std::nullopt, "Track  4"}, Case{"track 4", std::nullopt, "track 4"},
                 Case{"Track 99999999999999999999", std::nullopt, "Track 99999999999999999999"},
                 Case{"Track 4\u00bd", std::nullopt, "Track 4\u00bd"},
                 Case{"Track 2 \u201cSay \u201cHi\u201d\u201d", 2, "Say \u201cHi\u201d"},
                 Case{"Track 2 \u201dBack\u201c", 2, "Track 2 \u201dBack\u201c"}}) {
    EXPECT_EQ(trackNumber(c.description), c.n) << c.description;
    EXPECT_EQ(trackName(c.description), c.name) << c.description;
  }
}

// The five bools are passed on by position, so swapping two of them still compiles. buttons
// defaults to true because each track expected from the fixture file has had its buttons read.
Project::Track track(int n, std::string name, bool mute, bool solo, bool rec, bool input, bool selected,
                     std::string kind, bool buttons = true) {
  return {n, std::move(name), mute, solo, rec, input, selected, std::move(kind), "", buttons};
}

TEST(ReaderSnapshot, ReadsTheFixtureWindow) {
  auto rig = ReaderRig::file("tracks_window.json");
  auto read = rig.read();
  // Both levels are checked before **read: the completion must have run, and it must have brought
  // a project.
  ASSERT_TRUE(read && *read);
  const Project& p = **read;

  EXPECT_EQ(p.name, "Song");
  EXPECT_EQ(p.tempo, 97.5);
  EXPECT_EQ(p.sig, "7/8");
  EXPECT_EQ(p.key, "D minor");
  EXPECT_EQ(p.end, 129);
  EXPECT_EQ(p.cycleStart, 5);
  EXPECT_EQ(p.cycleEnd, 9);
  // Headers met in the order 2, 1, 3, 5, 5: sorted by number; the second "Track 5" brings the buttons the first
  // lacked, the first's selection stays, and its name stays the one read first.
  EXPECT_EQ(p.tracks, (std::vector<Project::Track>{
                          track(1, "Bass", true, false, false, true, false, "midi"),
                          track(2, "Drums", false, false, true, false, false, "drummer"),
                          track(3, "Keys", false, true, false, false, true, "other"),
                          track(5, "Track 5", true, false, false, false, true, "audio"),
                      }));
  // In the order read: lane by lane, then the free region, which sits on the boundary of lanes 3 and 5.
  EXPECT_EQ(p.regions, (std::vector<Project::Region>{
                           {2, 1, 9, "Beat", "drummer", false, ""},
                           {2, 9, 11, "Fill", "pattern", true, ""},
                           {1, 6, 11.1, "Bass Line", "midi", false, ""},
                           {1, 13, 17, "Verse", "audio", true, ""},
                           {3, 21, 31, "Pad", "other", false, ""},
                           {5, 51, 54, "Take 1", "audio", false, ""},
                       }));

  const auto layout = rig.ax.layout();
  EXPECT_EQ(layout.title, "Song.logicx - Tracks");
  EXPECT_EQ(layout.contents, (LogicAX::Rect{100, 100, 1500, 800}));
  std::vector<std::pair<int, double>> unmuted;
  for (const auto& r : layout.regions) unmuted.push_back({r.track, r.start});
  // Four of the six regions: "Fill" and "Verse" are muted, and the layout leaves muted regions
  // out. Its indexes therefore differ from those of p.regions.
  EXPECT_EQ(unmuted, (std::vector<std::pair<int, double>>{{2, 1}, {1, 6}, {3, 21}, {5, 51}}));
  // This is "Bass Line": its left edge 150 and right edge 150 + 51 = 201 are the bars 6 and 11.1
  // expected above, at 10 per bar from x = 100.
  EXPECT_EQ(layout.regions[1].frame, (LogicAX::Rect{150, 145, 51, 30}));
  EXPECT_EQ(layout.icons,
            (std::map<int, LogicAX::Rect>{
                {1, {4, 146, 28, 28}}, {2, {4, 106, 28, 28}}, {3, {4, 186, 28, 28}}, {5, {4, 226, 28, 28}}}));
  EXPECT_EQ(rig.ax.phases(), (std::vector<std::string>{"find 0.00", "bar+ruler 0.00", "headers 0.00", "regions 0.00"}));
  EXPECT_EQ(rig.ax.savedLookups(), 0);  // the control bar had a tempo

  // A second read of an unchanged window must give an equal project, so nothing the reader keeps
  // from the first may add to or alter the result.
  auto again = rig.read();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, p);
}

// A window with only a ruler (and one header and lane), for the cases where the ruler gives no scale.
std::string rulerWindow(const std::string& markers) {
  // The mute button, lane and region are all readable, so when a result lacks them the markers
  // passed in are the cause. The region's x of 200 is what the scale is later checked with.
  return R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"title": "Tune.logicx - Tracks", "children": [
      {"description": "Tracks time ruler", "children": [)" +
         markers + R"(]},
      {"description": "Tracks header", "children": [
        {"description": "Track 1 “A”", "children": [{"role": "AXCheckBox", "description": "Mute", "value": 1}]}]},
      {"description": "Tracks contents", "children": [
        {"role": "AXLayoutArea", "description": "Track 1", "children": [
          {"description": "R", "help": "Region, MIDI region", "frame": [200, 0, 50, 10]}]}]}]}]})";
}

// A scale needs the right edges of both markers, the end one further right, and a number at the
// start of the end marker's value. Each case breaks one of these; "end 128", for instance, does
// not begin with its number.
TEST(ReaderSnapshot, WithoutAUsableRulerTheProjectHasNoTracksOrRegions) {
  const std::string start = R"({"description": "Start Marker", "frame": [90, 0, 10, 10]})";
  struct Case {
    const char* name;
    std::string markers;
    double end;
  };
  for (const auto& c : {
           Case{"no number", start + R"(, {"description": "End Marker", "frame": [1370, 0, 10, 10],
                  "valueDescription": "end 128"})",
                129},
           Case{"a number beyond any double", start + R"(, {"description": "End Marker", "frame": [1370, 0, 10, 10],
                  "valueDescription": "1e999 1 1 1"})",
                129},
           Case{"empty value", start + R"(, {"description": "End Marker", "frame": [1370, 0, 10, 10],
                  "valueDescription": "   "})",
                129},
           Case{"no value", start + R"(, {"description": "End Marker", "frame": [1370, 0, 10, 10]})", 129},
           Case{"end left of start", start + R"(, {"description": "End Marker", "frame": [80, 0, 10, 10],
                  "valueDescription": "128 1 1 1"})",
                129},
           Case{"end at start", start + R"(, {"description": "End Marker", "frame": [90, 0, 10, 10],
                  "valueDescription": "128 1 1 1"})",
                129},
           Case{"no start", R"({"description": "End Marker", "frame": [1370, 0, 10, 10],
                  "valueDescription": "128"})",
                129},
           Case{"start without size", R"({"description": "Start Marker", "position": [90, 0]},
                  {"description": "End Marker", "frame": [1370, 0, 10, 10], "valueDescription": "128"})",
                129},
       }) {
    SCOPED_TRACE(c.name);
    auto rig = ReaderRig::json(rulerWindow(c.markers));
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->name, "Tune");
    EXPECT_TRUE((*read)->tracks.empty());
    EXPECT_TRUE((*read)->regions.empty());
    // In the first four cases no number can be read, so 129 is the reader's default. In the others
    // the marker's 128 leads to the same 129, since the end is one bar past the marker's number.
    EXPECT_EQ((*read)->end, c.end);
    // A full read records four phases. One alone shows that the read ended before headers and
    // regions, although the name and the layout's title were still filled in.
    EXPECT_EQ(rig.ax.phases().size(), 1u);
    EXPECT_EQ(rig.ax.layout().title, "Tune.logicx - Tracks");
  }
  // The same window with good markers reads its track and region, with the last duplicate marker winning.
  auto rig = ReaderRig::json(rulerWindow(start + R"(, {"description": "End Marker", "frame": [10, 0, 10, 10],
      "valueDescription": "3"}, {"description": "End Marker", "frame": [1370, 0, 10, 10],
      "valueDescription": "64 1 1 1"})"));
  // Had the first End Marker counted, its right edge of 20 would lie left of the start's 100, and
  // there would be no scale and no track.
  auto read = rig.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->end, 65);
  ASSERT_EQ((*read)->tracks.size(), 1u);
  ASSERT_EQ((*read)->regions.size(), 1u);
  // The marker edges are 100 and 1380, so 1280 spread over 64 bars makes 20 per bar, and the
  // region at x = 200 starts at bar 6.
  EXPECT_EQ((*read)->regions[0].start, 1 + (200 - 100) / 20.0);
}

TEST(ReaderSnapshot, NoResultWhenNotTrustedOrNoTracksWindowAndTheLastLayoutStays) {
  auto rig = ReaderRig::file("tracks_window.json");
  // value() unwraps the outer optional and throws if the completion never ran; ASSERT_TRUE then
  // tests the inner one, the project itself.
  ASSERT_TRUE(rig.read().value());
  const auto layout = rig.ax.layout();
  const auto phases = rig.ax.phases();

  rig.tree->setTrusted(false);
  // A copy taken before the read, so that the difference below counts this read's calls and not
  // those of the successful one.
  const auto before = rig.tree->counts();
  auto untrusted = rig.read();
  // Failure is still reported: the completion runs and brings an empty project, so a caller
  // waiting for it is not left hanging.
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(*untrusted, std::nullopt);
  EXPECT_EQ((rig.tree->counts() - before).total(), 1);  // the trust check alone

  rig.tree->setTrusted(true);
  rig.tree->setRunning(false);
  auto quit = rig.read();
  ASSERT_TRUE(quit);
  EXPECT_EQ(*quit, std::nullopt);
  // Checked after both failed reads, so neither the missing trust nor the stopped DAW may clear or
  // replace what the good read left.
  EXPECT_EQ(rig.ax.layout(), layout);
  EXPECT_EQ(rig.ax.phases(), phases);

  rig.tree->setRunning(true);  // a restarted DAW is found again without any reset
  EXPECT_TRUE(rig.read().value());
}

TEST(ReaderSnapshot, WithoutHeaderOrContentsTheProjectIsSmallerNotWrong) {
  auto rig = ReaderRig::file("tracks_window.json");
  // The reader finds the header list by its description, so renaming it hides the list while its
  // children stay in the tree.
  rig.tree->poke(rig.tree->byID("header"), "AXDescription", std::string("Somewhere else"));
  auto read = rig.read();
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->tracks.empty());
  EXPECT_EQ((*read)->regions.size(), 6u);  // regions are read from the lanes all the same
  EXPECT_TRUE(rig.ax.layout().icons.empty());

  // Without "Tracks contents" (only the mixer's decoy of that name, which is skipped): tracks and their icons,
  // but no regions and no contents frame to sample colours in.
  auto noContents = ReaderRig::file("tracks_window.json");
  noContents.tree->poke(noContents.tree->byID("contents"), "AXDescription", std::string("Somewhere else"));
  read = noContents.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->tracks.size(), 4u);
  EXPECT_TRUE((*read)->regions.empty());
  EXPECT_EQ((*read)->tempo, 97.5);
  const auto layout = noContents.ax.layout();
  // The frame is an empty rectangle, not one left out or guessed, so code using the layout has to
  // expect it.
  EXPECT_EQ(layout.contents, LogicAX::Rect{});
  EXPECT_TRUE(layout.regions.empty());
  EXPECT_EQ(layout.icons.size(), 4u);
}

// A window whose header lists track 7 several times; `headers` are the header list's children.
std::string repeatedHeaders(const std::string& headers) {
  // The ruler must be usable here, as without a scale the tracks would be empty whatever the
  // headers hold. There is no "Tracks contents", so only headers are tested.
  return R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"title": "Tune.logicx - Tracks", "children": [
      {"description": "Tracks time ruler", "children": [
        {"description": "Start Marker", "frame": [90, 0, 10, 10]},
        {"description": "End Marker", "frame": [1370, 0, 10, 10], "valueDescription": "64 1 1 1"}]},
      {"description": "Tracks header", "children": [)" +
         headers + R"(]}]}]})";
}

// Reading stops at the first header with buttons or after three headers of the same number, while
// the selection is gathered from all of them. This bounds the work for a track that is listed many
// times.
TEST(ReaderSnapshot, ARepeatedHeaderIsReadAgainAtMostTwiceAndMayCarryTheSelection) {
  const std::string bare = R"({"description": "Track 7 “Gtr”"})";
  const std::string selected = R"({"description": "Track 7 “Gtr”", "selected": true})";
  const std::string muted =
      R"({"description": "Track 7 “Gtr”", "children": [{"role": "AXCheckBox", "description": "Mute", "value": 1}]})";
  const std::string soloed =
      R"({"description": "Track 7 “Gtr”", "children": [{"role": "AXCheckBox", "description": "Solo", "value": 1}]})";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool buttons, mute, solo, selected;
  };
  // The button states come from one header and are not merged: with {muted, soloed} the track is
  // muted but not soloed. In the last case the fifth header is too late for buttons, yet its
  // selection still counts.
  const Case cases[] = {
      {"buttons on the second", {bare, muted}, true, true, false, false},
      {"buttons on the third", {bare, bare, muted}, true, true, false, false},
      {"buttons on the fourth are not looked for", {bare, bare, bare, muted}, false, false, false, false},
      {"the first with buttons wins", {muted, soloed}, true, true, false, false},
      {"selection only on a later header", {muted, bare, selected}, true, true, false, true},
      {"selection on a header past the last one read", {bare, bare, bare, bare, selected}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers;
    for (const auto& h : c.headers) headers += (headers.empty() ? "" : ",") + h;
    auto rig = ReaderRig::json(repeatedHeaders(headers));
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    // However many headers carry the number 7, they make one track.
    ASSERT_EQ((*read)->tracks.size(), 1u);
    const auto& t = (*read)->tracks[0];
    EXPECT_EQ(t.n, 7);
    EXPECT_EQ(t.name, "Gtr");
    EXPECT_EQ(t.buttons, c.buttons);
    EXPECT_EQ(t.mute, c.mute);
    EXPECT_EQ(t.solo, c.solo);
    EXPECT_EQ(t.selected, c.selected);
  }
}

TEST(ReaderSnapshot, APhaseTakesTheTimeTheReaderClockShows) {
  auto rig = ReaderRig::file("tracks_window.json");
  // Each accessibility call moves the reader's clock by 10 ms, as a slow DAW would.
  rig.tree->failWhen([&](const SimAXTree::CallInfo&) {
    // The failure hook serves only as a tick for each call; returning false lets the call go
    // through as usual.
    rig.ticks += 0.01;
    return false;
  });
  ASSERT_TRUE(rig.read().value());
  // The total runs from the creation of the tree, so it matches lastDuration() only because this
  // is the rig's first read.
  const auto calls = rig.tree->counts().total();
  // Adding 0.01 over and over gathers rounding errors, hence a tolerance instead of equality.
  EXPECT_NEAR(rig.ax.lastDuration(), calls * 0.01, 1e-9);
  ASSERT_EQ(rig.ax.phases().size(), 4u);
  // The digits after the point depend on how many calls the phase makes, so only the part before
  // them is fixed; it holds while the phase stays below one second, or about 100 calls.
  EXPECT_TRUE(rig.ax.phases()[3].starts_with("regions 0."));
}

}  // namespace
}  // namespace kestrova
