// Colours from the DAW's window to the watch: the controller paints known colours onto every read, samples
// after it, and /project shows what the window shows.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "controller/track_colors_hooks.h"
#include "reader/track_colors.h"
#include "sim/sim_background_work.h"
#include "sim/sim_window_capture.h"
#include "sim/tracks_window.h"
#include "support/controller_rig.h"

namespace kestrova {
namespace {

namespace json = boost::json;
using test::ControllerRig;

struct ColourRig : ControllerRig {
  SimWindowCapture capture;
  SimBackgroundWork background;
  TrackColors colors{loop, capture, background};
  TracksWindowScene scene = TracksWindowScene::arranged(64, 1000, {0, 25, 2560, 1440});

  ColourRig() {
    useTrackColors(controller, colors);
    capture.setAllowed(true);
    startWithLogic();
  }

  // The DAW shows the scene; the reader reports its project, without colours, and its geometry.
  void show() {
    scene.showOn(capture);
    Project read = scene.project();
    for (auto& t : read.tracks) t.color.clear();
    for (auto& r : read.regions) r.color.clear();
    sim.ax.standing = read;
    sim.ax.layoutValue = scene.layout;
  }
  // One read, and the sample it asks for.
  void readAndSample() {
    // Reads wait while the strips are walked; the first read's new track list starts a walk.
    for (int i = 0; i < 600 && controller.strips.mapper.mapping; ++i) advance(0.05);
    controller.readProject(true);
    loop.runReady();
    background.runAll();
    loop.runReady();
  }

  // Colours as /project shows them: "track n" and "region track@start" to colour.
  std::map<std::string, std::string> shown() {
    std::map<std::string, std::string> colours;
    const json::object doc = controller.projectSnapshot();
    for (const auto& t : doc.at("tracks").as_array()) {
      colours["track " + std::to_string(t.at("n").to_number<int>())] = json::value_to<std::string>(t.at("c"));
    }
    for (const auto& r : doc.at("regions").as_array()) {
      colours["region " + TrackColors::regionKey(r.at("t").to_number<int>(), r.at("s").to_number<double>())] =
          json::value_to<std::string>(r.at("c"));
    }
    return colours;
  }
  static std::map<std::string, std::string> expected(const Project& p) {
    std::map<std::string, std::string> colours;
    for (const auto& t : p.tracks) colours["track " + std::to_string(t.n)] = t.color;
    for (const auto& r : p.regions) colours["region " + TrackColors::regionKey(r.track, r.start)] = r.color;
    return colours;
  }
};

TEST(ColoursEndToEnd, ProjectShowsTheWindowsColoursAndFollowsOneRecolouredRegion) {
  ColourRig rig;
  ASSERT_EQ(rig.scene.layout.icons.size(), 64u);
  ASSERT_EQ(rig.scene.layout.regions.size(), 1000u);
  rig.show();

  rig.readAndSample();
  const auto first = rig.shown();
  ASSERT_EQ(first.size(), 64u + 1000u);
  EXPECT_EQ(first, ColourRig::expected(rig.scene.project()));

  // Track 5 has 16 regions: recolouring one of them changes that region and nothing else.
  const auto target = *std::find_if(rig.scene.layout.regions.begin(), rig.scene.layout.regions.end(),
                                    [](const auto& r) { return r.track == 5 && r.start > 10; });
  rig.scene.regions[{target.track, target.start}] = Rgb{250, 120, 0};
  rig.show();
  const long long versionBefore = rig.controller.projectVersion;
  rig.advance(3.5);
  rig.readAndSample();
  const auto second = rig.shown();
  EXPECT_GT(rig.controller.projectVersion, versionBefore);
  std::vector<std::string> changed;
  for (const auto& [key, colour] : second) {
    if (first.at(key) != colour) changed.push_back(key + " " + colour);
  }
  EXPECT_EQ(changed, std::vector<std::string>{"region " + TrackColors::regionKey(5, target.start) + " FA7800"});
}

TEST(ColoursEndToEnd, ReadsBeforeAnySampleCarryNoColoursAndLaterReadsKeepThem) {
  ColourRig rig;
  rig.show();
  rig.controller.readProject(true);
  rig.loop.runReady();
  // The sample has not come back yet: the accepted read has no colours.
  EXPECT_EQ(rig.controller.project.tracks.front().color, "");
  rig.background.runAll();
  rig.loop.runReady();
  EXPECT_EQ(rig.controller.project.tracks.front().color, rig.scene.tracks.at(1).hex());

  // The window can no longer be captured: new reads still get the colours learned before.
  rig.capture.failCapture(true);
  rig.advance(3.5);
  rig.readAndSample();
  EXPECT_EQ(rig.shown(), ColourRig::expected(rig.scene.project()));
}

TEST(ColoursEndToEnd, AnotherProjectKeepsNoneOfTheColoursOfTheOneBefore) {
  for (const bool sampleUnderWay : {false, true}) {
    SCOPED_TRACE(sampleUnderWay ? "the first project's sample comes back after the other's read"
                                : "colours learned before");
    ColourRig rig;
    rig.show();
    if (sampleUnderWay) {
      rig.controller.readProject(true);
      rig.loop.runReady();
      ASSERT_TRUE(rig.colors.busy());
    } else {
      rig.readAndSample();
      ASSERT_EQ(rig.shown(), ColourRig::expected(rig.scene.project()));
    }

    // The reader now sees another project with tracks and regions at the same places. Its window is not
    // among those captured, so nothing is learned about it here.
    Project other = *rig.sim.ax.standing;
    other.name = "Other";
    rig.sim.ax.standing = other;
    rig.sim.ax.layoutValue.title = "Other - Tracks";
    rig.advance(3.5);
    for (int i = 0; i < 600 && rig.controller.strips.mapper.mapping; ++i) rig.advance(0.05);
    rig.controller.readProject(true);
    rig.loop.runReady();
    rig.background.runAll();
    rig.loop.runReady();

    ASSERT_EQ(rig.controller.project.name, "Other");
    for (const auto& [key, colour] : rig.shown()) EXPECT_EQ(colour, "") << key;
    EXPECT_TRUE(rig.colors.tracks.empty());
    EXPECT_TRUE(rig.colors.regions.empty());
  }
}

}  // namespace
}  // namespace kestrova
