// Sampling the DAW's window: region keys and painting colours onto a project, which window is captured and
// which rectangles are measured, when a sample may start, and how its result is merged into what is known.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "reader/track_colors.h"
#include "sim/sim_background_work.h"
#include "sim/sim_loop.h"
#include "sim/tracks_window.h"

namespace kestrova {
namespace {

using Layout = LogicAX::Layout;
using Rect = LogicAX::Rect;

constexpr Rgb kRed{220, 30, 30}, kBlue{30, 60, 210}, kGreen{40, 190, 60}, kYellow{230, 200, 20}, kGrey{128, 128, 128};

// The number in the key is 960 times the start, rounded to a whole: 5.25 gives 5040, 2.0004 gives
// 1920.384 and so 1920, and 2.0006 gives 1920.576 and so 1921. Halves go away from zero on both
// sides, a small negative start keeps its sign as -0.0, and large values are written out without
// an exponent.
TEST(RegionKey, IsTrackAndStartInNinehundredSixtiethsRounded) {
  const double half = 2.5 / 960;  // 960 * start is exactly 2.5
  // The two half cases mean something only if the product is exactly 2.5; a floating-point error
  // here would test ordinary rounding instead.
  ASSERT_EQ(half * 960, 2.5);
  const struct {
    int track;
    double start;
    const char* key;
  } cases[] = {
      {3, 5.25, "3@5040.0"},
      {2, 1.0625, "2@1020.0"},
      {2, 1.0625 + 1.0 / 960, "2@1021.0"},
      {1, 1.0, "1@960.0"},
      {1, half, "1@3.0"},
      {1, -half, "1@-3.0"},
      {12, 2.0004, "12@1920.0"},
      {12, 2.0006, "12@1921.0"},
      {7, 0, "7@0.0"},
      {-1, 100000.0, "-1@96000000.0"},
      {1, -0.0001, "1@-0.0"},
      {1, 1e12, "1@960000000000000.0"},
      {1, 1e13, "1@9600000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrackColors::regionKey(c.track, c.start), c.key) << c.start;
}

// Drives a sampler by hand: look may queue a capture, and nothing is captured or merged until
// finish runs the queued work and then the loop. The sampler is declared after the three objects
// it is built on, so it is also destroyed before them.
struct SamplerRig {
  SimLoop loop;
  SimWindowCapture capture;
  SimBackgroundWork background;
  // Held by pointer so that a test can destroy the sampler while its capture is still queued.
  std::unique_ptr<TrackColors> colors = std::make_unique<TrackColors>(loop, capture, background);
  // Counts calls of the completion passed to look, which comes only when a sample changed what is
  // known.
  int learned = 0;

  SamplerRig() { capture.setAllowed(true); }
  void look(const Layout& layout) {
    colors->look(layout, [this] { ++learned; });
  }
  // The capture runs, and its result reaches the loop.
  void finish() {
    background.runAll();
    loop.runReady();
  }
  void lookAndFinish(const Layout& layout) {
    look(layout);
    finish();
  }
};

TEST(TrackColorsApply, PaintsKnownColoursAndClearsUnknownOnes) {
  SimLoop loop;
  SimWindowCapture capture;
  SimBackgroundWork background;
  TrackColors colors(loop, capture, background);
  colors.tracks = {{1, "FF0000"}, {9, "00FF00"}};
  colors.regions = {{TrackColors::regionKey(2, 1.0625), "0000FF"}};

  Project p;
  p.tracks.resize(2);
  p.tracks[0].n = 1;
  p.tracks[1].n = 2;
  p.tracks[1].color = "123456";  // a colour the sampler never saw does not survive
  p.regions.resize(3);
  p.regions[0] = {2, 1.0625, 2, "a", "midi", false, ""};
  p.regions[1] = {2, 1.0625 + 1.0 / 960, 2, "b", "midi", false, "ABCDEF"};
  p.regions[2] = {1, 1.0625, 2, "c", "midi", false, ""};
  colors.apply(p);
  EXPECT_EQ(p.tracks[0].color, "FF0000");
  EXPECT_EQ(p.tracks[1].color, "");
  EXPECT_EQ(p.regions[0].color, "0000FF");
  EXPECT_EQ(p.regions[1].color, "");
  EXPECT_EQ(p.regions[2].color, "");
}

// A 400 x 300 window at (200, 100) on screen; the contents area starts 60 points in and 40 down.
const WindowCapture::Frame kWindow{200, 100, 400, 300};
const Rect kContents{260, 140, 320, 240};

// Turns a place given from the window's top left corner into the screen coordinates that layouts
// use: at(70, 50, ...) starts at (270, 150).
Rect at(double x, double y, double w, double h) { return {kWindow.x + x, kWindow.y + y, w, h}; }

// Leaves the colours to the caller: an entry in scene.tracks colours a track's icon and its
// regions, and one in scene.regions overrides it for a single region.
TracksWindowScene sceneWith(std::vector<LogicAX::RegionFrame> regions, std::map<int, Rect> icons = {}) {
  TracksWindowScene scene;
  scene.window = kWindow;
  scene.layout.title = "Song - Tracks";
  scene.layout.contents = kContents;
  scene.layout.regions = std::move(regions);
  scene.layout.icons = std::move(icons);
  return scene;
}

// Calls sample directly, without the loop or the worker. Regions are cut to the contents area and
// lose 2 points at each edge, so a width of 10 leaves 6 and is measured while 9 leaves 5 and is
// not. Icons lie in the header column, outside the contents area, and are measured all the same.
TEST(TrackColorsSample, MeasuresRegionsInsideTheContentsAndIconsWhereTheyAre) {
  auto scene = sceneWith(
      {
          {1, 1.0, at(70, 50, 100, 20)},  // well inside, selected, with a label
          {2, 1.0, at(70, 80, 9, 20)},    // 5 wide once the edges are left out
          {3, 1.0, at(70, 110, 10, 20)},  // 6 wide: just enough
          {4, 1.0, at(0, 150, 50, 20)},   // left of the contents area
          {5, 2.0, at(20, 180, 60, 20)},  // mostly in the header column
          {6, 1.0, at(70, 210, 60, 9)},   // too low once shrunk
      },
      {{1, at(10, 46, 28, 28)}, {2, at(10, 76, 28, 28)}});
  // Odd tracks are red and even ones blue, so a colour read from a neighbouring row shows up as
  // the wrong one.
  for (int n = 1; n <= 6; ++n) scene.tracks[n] = n % 2 ? kRed : kBlue;
  scene.selected.insert({1, 1.0});
  Canvas canvas = scene.paint();
  // The part of region 5 left of the contents area shows another colour, which must not be measured.
  canvas.boxes.push_back({{20, 180, 40, 20}, kYellow, std::nullopt, "", {}});
  SimWindowCapture capture;
  capture.show({1, "com.apple.logic10", scene.layout.title, kWindow}, canvas);

  const auto result = TrackColors::sample(capture, scene.layout);
  ASSERT_TRUE(result);
  // Regions 2 and 6 are too small and region 4 ends 10 points left of the contents area. Region 5
  // spans 20 to 80 across the window and is measured only from 60 on; yellow covers two thirds of
  // it and would win if the cut were left out.
  EXPECT_EQ(result->regions, (std::map<std::string, std::string>{
                                 {"1@960.0", kRed.hex()}, {"3@960.0", kRed.hex()}, {"5@1920.0", kRed.hex()}}));
  EXPECT_EQ(result->icons, (std::map<int, std::string>{{1, kRed.hex()}, {2, kBlue.hex()}}));
}

TEST(TrackColorsSample, CapturesOnlyTheDawsWindowWithTheLayoutsTitle) {
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  // The same geometry in red, so that capturing the wrong window gives a wrong colour and not
  // merely a missing one.
  auto other = scene;
  other.tracks[1] = kRed;

  struct Case {
    const char* name;
    std::vector<WindowCapture::Window> before;  // shown in red ahead of the right window (id 9, green)
    std::optional<std::string> title;           // of the right window
    std::string layoutTitle;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"another application's window of the same title comes first",
       {{1, "com.example.editor", "Song - Tracks", kWindow}},
       "Song - Tracks",
       "Song - Tracks",
       kGreen.hex()},
      {"the DAW's mixer window comes first",
       {{2, "com.apple.logic10", "Song - Mixer", kWindow}},
       "Song - Tracks",
       "Song - Tracks",
       kGreen.hex()},
      {"an untitled window counts as titled with nothing", {}, std::nullopt, "", kGreen.hex()},
      {"no window with the title", {}, "Other - Tracks", "Song - Tracks", std::nullopt},
  };
  for (const auto& c : cases) {
    SimWindowCapture capture;
    for (const auto& w : c.before) capture.show(w, other.paint());
    capture.show({9, "com.apple.logic10", c.title, kWindow}, scene.paint());
    auto layout = scene.layout;
    // Set apart from the window's own title, so that a case can make the two differ or pair an
    // empty title with a window that has none.
    layout.title = c.layoutTitle;
    const auto result = TrackColors::sample(capture, layout);
    std::optional<std::string> found;
    if (result && result->regions.count("1@960.0")) found = result->regions.at("1@960.0");
    EXPECT_EQ(found, c.expected) << c.name;
    // Without a matching window there is no result at all, which differs from a result that holds
    // no colours.
    EXPECT_EQ(result.has_value(), c.expected.has_value()) << c.name;
  }
}

TEST(TrackColorsSample, AWindowWithBrokenGeometryIsNotCaptured) {
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}}, {{1, at(10, 46, 28, 28)}});
  scene.tracks[1] = kGreen;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Each frame has a single bad number, so every field of the frame has to be checked on its own.
  const WindowCapture::Frame frames[] = {
      {nan, 100, 400, 300}, {200, nan, 400, 300},  {200, 100, nan, 300},
      {200, 100, 400, nan}, {-inf, 100, 400, 300}, {200, 100, 400, inf},
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(::testing::Message() << frame.x << " " << frame.y << " " << frame.width << " " << frame.height);
    SimWindowCapture capture;
    capture.show({1, "com.apple.logic10", scene.layout.title, frame}, scene.paint());
    EXPECT_EQ(TrackColors::sample(capture, scene.layout), std::nullopt);
    // The frame is refused before a capture is made, not after measuring has failed.
    EXPECT_EQ(capture.captures(), 0);
  }
}

TEST(TrackColorsLook, StartsAtMostOneSampleEveryThreeSeconds) {
  SamplerRig rig;
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  scene.showOn(rig.capture);

  rig.look(scene.layout);
  EXPECT_TRUE(rig.colors->busy());
  rig.look(scene.layout);  // while one runs
  // The second look is dropped, not queued behind the first.
  EXPECT_EQ(rig.background.pending(), 1u);
  rig.finish();
  EXPECT_FALSE(rig.colors->busy());
  EXPECT_EQ(rig.learned, 1);

  scene.tracks[1] = kRed;
  scene.showOn(rig.capture);
  // The limit is strict and runs from the start of the last sample: a look at exactly 3.0 seconds
  // is refused, and one at 3.01 is accepted.
  rig.loop.advance(3.0);  // not more than 3 seconds since the last start
  rig.lookAndFinish(scene.layout);
  EXPECT_EQ(rig.capture.captures(), 1);
  rig.loop.advance(0.01);
  rig.lookAndFinish(scene.layout);
  EXPECT_EQ(rig.capture.captures(), 2);
  EXPECT_EQ(rig.colors->tracks.at(1), kRed.hex());
  EXPECT_EQ(rig.learned, 2);
}

TEST(TrackColorsLook, StartsNothingWithoutPermissionOrForAnEmptyLayout) {
  SamplerRig rig;
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  scene.showOn(rig.capture);

  rig.capture.setAllowed(false);
  rig.lookAndFinish(scene.layout);
  auto empty = scene.layout;
  // The scene was built without icons, so clearing the regions leaves nothing to measure.
  empty.regions.clear();
  rig.capture.setAllowed(true);
  rig.lookAndFinish(empty);
  EXPECT_EQ(rig.capture.captures(), 0);
  // Neither refusal counts as a start: the next look samples at once.
  rig.lookAndFinish(scene.layout);
  EXPECT_EQ(rig.capture.captures(), 1);
  EXPECT_EQ(rig.colors->tracks.at(1), kGreen.hex());

  // Icons alone are worth a sample.
  auto iconsOnly = empty;
  iconsOnly.icons[1] = at(10, 46, 28, 28);
  // The sample just made started the 3 second wait again, so time has to pass before another look
  // counts.
  rig.loop.advance(3.5);
  rig.lookAndFinish(iconsOnly);
  EXPECT_EQ(rig.capture.captures(), 2);
}

TEST(TrackColorsLook, AFailedSampleChangesNothingAndTheNextOneTriesAgain) {
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  const struct {
    const char* name;
    std::function<void(SimWindowCapture&)> breakIt;
  } cases[] = {
      {"no list of windows", [](SimWindowCapture& c) { c.failListing(true); }},
      {"the capture fails", [](SimWindowCapture& c) { c.failCapture(true); }},
      {"the window has gone", [](SimWindowCapture& c) { c.hide(1); }},
  };
  for (const auto& c : cases) {
    SamplerRig rig;
    // A colour known beforehand shows whether a failed sample wipes or replaces anything.
    rig.colors->tracks[1] = "ABCDEF";
    scene.showOn(rig.capture);
    c.breakIt(rig.capture);
    rig.lookAndFinish(scene.layout);
    // The busy mark has to be cleared after a failure too, since a look is dropped while it is
    // set.
    EXPECT_FALSE(rig.colors->busy()) << c.name;
    EXPECT_EQ(rig.learned, 0) << c.name;
    EXPECT_EQ(rig.colors->tracks, (std::map<int, std::string>{{1, "ABCDEF"}})) << c.name;

    SamplerRig fresh;  // the same steps with a working capture learn the colour
    scene.showOn(fresh.capture);
    // Padding makes the rows of the captured image longer than their pixels, so the colour comes
    // out right only if the stride is respected.
    fresh.capture.setRowPadding(12);
    fresh.lookAndFinish(scene.layout);
    EXPECT_EQ(fresh.colors->tracks[1], kGreen.hex()) << c.name;
  }
}

TEST(TrackColorsMerge, MostRegionsDecideThenTheIconAndKnownColoursStay) {
  SamplerRig rig;
  // Track 3 is in the layout but gives no usable colour, and track 8 is not in it; both entries
  // must outlive the merge.
  rig.colors->tracks = {{3, "ABCDEF"}, {8, "0A0B0C"}};
  rig.colors->regions = {{"8@960.0", "0A0B0C"}};
  auto scene = sceneWith(
      {
          {1, 1.0, at(70, 50, 30, 20)},
          {1, 2.0, at(110, 50, 30, 20)},
          {1, 3.0, at(150, 50, 30, 20)},
          {3, 1.0, at(70, 110, 30, 20)},
      },
      {{1, at(10, 46, 28, 28)}, {2, at(10, 76, 28, 28)}, {3, at(10, 106, 28, 28)}});
  scene.tracks = {{1, kYellow}, {2, kGreen}};  // icon colours; track 3's icon tile stays dark
  scene.regions = {{{1, 1.0}, kRed}, {{1, 2.0}, kBlue}, {{1, 3.0}, kRed}, {{3, 1.0}, kGrey}};
  scene.showOn(rig.capture);

  rig.lookAndFinish(scene.layout);
  EXPECT_EQ(rig.learned, 1);
  EXPECT_EQ(rig.colors->tracks, (std::map<int, std::string>{{1, kRed.hex()},    // red, blue, red beat the yellow icon
                                                            {2, kGreen.hex()},  // no region: the icon
                                                            {3, "ABCDEF"},      // grey region, blank icon: as it was
                                                            {8, "0A0B0C"}}));   // not in this layout
  EXPECT_EQ(rig.colors->regions,
            (std::map<std::string, std::string>{
                {"1@960.0", kRed.hex()}, {"1@1920.0", kBlue.hex()}, {"1@2880.0", kRed.hex()}, {"8@960.0", "0A0B0C"}}));

  // The same picture again teaches nothing: no completion.
  rig.loop.advance(3.5);
  // The wait is over, so a capture is made again, but the merge finds the same colours and the
  // completion is not called.
  rig.lookAndFinish(scene.layout);
  EXPECT_EQ(rig.capture.captures(), 2);
  EXPECT_EQ(rig.learned, 1);
}

TEST(TrackColorsMerge, ATieBetweenRegionColoursGivesOneOfThem) {
  SamplerRig rig;
  auto scene = sceneWith({{1, 1.0, at(70, 50, 30, 20)}, {1, 2.0, at(110, 50, 30, 20)}});
  scene.regions = {{{1, 1.0}, kRed}, {{1, 2.0}, kBlue}};
  scene.showOn(rig.capture);
  rig.lookAndFinish(scene.layout);
  const auto colour = rig.colors->tracks.at(1);
  // One region each way leaves the winner open, so the test accepts both colours but nothing mixed
  // from them.
  EXPECT_TRUE(colour == kRed.hex() || colour == kBlue.hex()) << colour;
}

TEST(TrackColorsLook, AResultArrivingAfterTheSamplerIsGoneIsDropped) {
  SamplerRig rig;
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  scene.showOn(rig.capture);
  rig.look(scene.layout);
  // The capture is still queued here. It runs afterwards in finish, so neither the job nor its
  // delivery on the loop may touch the destroyed sampler or call the completion.
  rig.colors.reset();
  rig.finish();
  EXPECT_EQ(rig.learned, 0);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// Uses real threads in place of the simulated worker, to show that results are merged on the loop
// and not on the thread that captured them.
TEST(TrackColorsLook, TheRealWorkerHandsItsResultToTheLoop) {
  SimLoop loop;
  SimWindowCapture capture;
  capture.setAllowed(true);
  auto scene = sceneWith({{1, 1.0, at(70, 50, 100, 20)}});
  scene.tracks[1] = kGreen;
  scene.showOn(capture);
  int learned = 0;
  {
    // Declared before the sampler that uses it, so it is destroyed after it.
    UtilityThreads worker;
    TrackColors colors(loop, capture, worker);
    colors.look(scene.layout, [&] { ++learned; });
    // The job is done, but the loop has not run: nothing may have been merged yet.
    worker.wait();
    // The sampler stays busy until the loop has taken the result, not just until the capture has
    // ended.
    EXPECT_TRUE(colors.busy());
    EXPECT_TRUE(colors.tracks.empty());
    loop.runReady();
    EXPECT_FALSE(colors.busy());
    EXPECT_EQ(colors.tracks.at(1), kGreen.hex());
  }
  // Checked after the sampler and the worker are gone, so a second call made while they were torn
  // down would show as well.
  EXPECT_EQ(learned, 1);
}

}  // namespace
}  // namespace kestrova
