// The controller fed by the real window reader over the simulated 64-track window, with the window captured
// in the colours its fixture gives: /project shows each region's colour and each track's, and recolouring
// one region on screen changes exactly that region in the next document.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "controller/controller.h"
#include "controller/track_colors_hooks.h"
#include "reader/ax_logic_ax.h"
#include "reader/ax_logic_menu.h"
#include "reader/track_colors.h"
#include "sim/sim_ax_tree.h"
#include "sim/sim_background_work.h"
#include "sim/sim_daw.h"
#include "sim/sim_desktop.h"
#include "sim/sim_loop.h"
#include "sim/sim_window_capture.h"
#include "sim/tracks_window.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

namespace json = boost::json;

std::string fixtureText() {
  std::ifstream in(std::string(KESTROVA_TEST_DATA) + "/big_window.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The geometry one read of the fixture gives, to paint the window from.
LogicAX::Layout layoutOf(const std::string& fixture) {
  SimLoop loop;
  auto tree = SimAXTree::fromJSON(fixture);
  AXLogicAX ax(loop, *tree);
  ax.read([](std::optional<Project>) {});
  ax.drain();
  loop.runReady();
  return ax.layout();
}

struct Rig {
  explicit Rig(const TracksWindowScene& scene) {
    scene.showOn(capture);
    capture.setAllowed(true);
    useTrackColors(controller, colors);
    trust.trusted = true;
    controller.watchActive = [] { return true; };
    workspace.launch("com.apple.logic10");
    controller.start();
    loop.advance(0.5);
  }

  // The loop, the reader's worker and the capture take turns.
  // Reads wait while the strips are walked; the first read's new track list starts a walk.
  void untilWalked() {
    for (int i = 0; i < 600 && controller.strips.mapper.mapping; ++i) settle(0.05);
  }
  void settle(double seconds) {
    for (double t = 0; t < seconds; t += 0.05) {
      loop.advance(0.05);
      ax.drain();
      loop.runReady();
      background.runAll();
      loop.runReady();
    }
  }

  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  std::unique_ptr<SimAXTree> tree = SimAXTree::fromJSON(fixtureText());
  AXLogicAX ax{loop, *tree};
  AXLogicMenu menu{*tree};
  SimWorkspace workspace{loop};
  SimAccessibilityTrust trust;
  SimDisplaySleep displaySleep;
  SimScreenLock screenLock;
  SimWindowCapture capture;
  SimBackgroundWork background;
  TrackColors colors{loop, capture, background};
  Controller controller{{loop, mcu, ax, workspace, trust, displaySleep, screenLock, menu}};
};

// What the fixture says the watch should see, worked out from its text alone: each unmuted region in the
// colour the fixture draws it in (muted ones are not measured); each track in the colour most of its measured
// regions share (any of those tied), or its header's colour when it has none.
struct Expected {
  std::vector<std::string> regions;             // in document order
  std::map<int, std::set<std::string>> tracks;  // acceptable colours
};

Expected expectedFrom(const std::string& fixture) {
  const json::value root = json::parse(fixture);
  std::vector<std::string> drawn;  // region colours in document order
  std::map<int, std::string> headers;
  std::function<void(const json::value&)> walk = [&](const json::value& v) {
    const auto& o = v.as_object();
    const auto text = [&](const char* key) {
      const auto* found = o.if_contains(key);
      return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    if (text("help").rfind("Region", 0) == 0) drawn.push_back(text("color"));
    if (text("role") == "AXGroup" && text("description").rfind("Track ", 0) == 0 && !text("color").empty()) {
      headers[std::stoi(text("description").substr(6))] = text("color");
    }
    if (const auto* children = o.if_contains("children")) {
      for (const auto& c : children->as_array()) walk(c);
    }
  };
  for (const auto& w : root.at("windows").as_array()) walk(w);

  Expected e;
  const auto& regions = root.at("expect").at("regions").as_array();
  EXPECT_EQ(drawn.size(), regions.size());
  std::map<int, std::map<std::string, int>> counts;
  for (std::size_t i = 0; i < regions.size() && i < drawn.size(); ++i) {
    const bool muted = regions[i].at("m").as_bool();
    e.regions.push_back(muted ? "" : drawn[i]);
    if (!muted) ++counts[static_cast<int>(regions[i].at("t").to_number<int>())][drawn[i]];
  }
  for (const auto& [n, header] : headers) {
    const auto& c = counts[n];
    int most = 0;
    for (const auto& [colour, k] : c) most = std::max(most, k);
    for (const auto& [colour, k] : c) {
      if (k == most) e.tracks[n].insert(colour);
    }
    if (c.empty()) e.tracks[n] = {header};
  }
  return e;
}

TEST(ColoursOverTheReader, ProjectShowsTheFixturesColoursAndFollowsOneRecolouredRegion) {
  const std::string fixture = fixtureText();
  const LogicAX::Layout layout = layoutOf(fixture);
  ASSERT_EQ(layout.icons.size(), 64u);
  ASSERT_GT(layout.regions.size(), 800u);  // the unmuted ones of the 1000
  TracksWindowScene scene = TracksWindowScene::fromFixture(layout, fixture);
  const Expected expected = expectedFrom(fixture);

  Rig rig(scene);
  rig.settle(1.5);
  const json::object doc = rig.controller.projectSnapshot();
  const auto& tracks = doc.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), 64u);
  for (const auto& t : tracks) {
    const int n = t.at("n").to_number<int>();
    const std::string colour(t.at("c").as_string());
    EXPECT_TRUE(expected.tracks.at(n).count(colour)) << "track " << n << " " << colour;
  }
  const auto& regions = doc.at("regions").as_array();
  ASSERT_EQ(regions.size(), expected.regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    EXPECT_EQ(regions[i].at("c").as_string(), expected.regions[i]) << "region " << i;
  }

  // Recolour a region whose colour is not its track's: its track keeps the colour it has.
  const LogicAX::RegionFrame* target = nullptr;
  for (const auto& r : layout.regions) {
    const auto& track = *std::find_if(tracks.begin(), tracks.end(),
                                      [&](const json::value& t) { return t.at("n").to_number<int>() == r.track; });
    if (scene.regions.at({r.track, r.start}).hex() != track.at("c").as_string() && r.track > 8) {
      target = &r;
      break;
    }
  }
  ASSERT_TRUE(target);
  scene.regions[{target->track, target->start}] = Rgb{250, 120, 0};
  scene.showOn(rig.capture);
  rig.settle(4);
  rig.untilWalked();
  rig.settle(4);

  const json::object after = rig.controller.projectSnapshot();
  std::vector<std::string> changed;
  for (const char* list : {"tracks", "regions"}) {
    const auto& before = doc.at(list).as_array();
    const auto& now = after.at(list).as_array();
    ASSERT_EQ(before.size(), now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (before[i].at("c") != now[i].at("c")) {
        changed.push_back(std::string(list) + " " +
                          std::to_string(now[i].at(list[0] == 't' ? "n" : "t").to_number<int>()) + " " +
                          std::string(now[i].at("c").as_string()));
      }
    }
  }
  EXPECT_EQ(changed, std::vector<std::string>{"regions " + std::to_string(target->track) + " FA7800"});
  EXPECT_EQ(rig.colors.regions.at(TrackColors::regionKey(target->track, target->start)), "FA7800");
}

}  // namespace
}  // namespace kestrova
