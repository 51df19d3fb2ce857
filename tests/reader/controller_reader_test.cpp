// The controller fed by the real window reader and menu over the simulated 64-track window: the project
// document says what the fixture's "expect" section says, and edit and marker commands press the DAW's menus.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "controller/controller.h"
#include "reader/ax_logic_menu.h"
#include "reader_rig.h"
#include "sim/sim_daw.h"
#include "sim/sim_desktop.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

namespace json = boost::json;

struct Rig {
  Rig() {
    trust.trusted = true;
    controller.watchActive = [] { return true; };
    workspace.launch("com.apple.logic10");
    controller.start();
    loop.advance(0.5);
  }

  // Lets the loop and the reader's worker take turns until the reader has nothing left to do.
  void settle(double seconds) {
    for (double t = 0; t < seconds; t += 0.05) {
      loop.advance(0.05);
      ax.drain();
      loop.runReady();
    }
  }

  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  std::unique_ptr<SimAXTree> tree = SimAXTree::fromFile(test::dataPath("big_window.json"));
  AXLogicAX ax{loop, *tree};
  AXLogicMenu menu{*tree};
  SimWorkspace workspace{loop};
  SimAccessibilityTrust trust;
  SimDisplaySleep displaySleep;
  SimScreenLock screenLock;
  Controller controller{{loop, mcu, ax, workspace, trust, displaySleep, screenLock, menu}};
};

json::object expected() {
  std::ifstream in(test::dataPath("big_window.json"));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object().at("expect").as_object();
}

TEST(ReaderController, TheProjectDocumentShowsWhatTheWindowShows) {
  Rig rig;
  rig.settle(1.5);
  const auto expect = expected();
  const json::object doc = rig.controller.projectSnapshot();
  const json::object state = rig.controller.snapshot(1);

  EXPECT_EQ(doc.at("name"), expect.at("name"));
  for (const char* key : {"end", "cycleStart", "cycleEnd"}) EXPECT_EQ(doc.at(key), expect.at(key)) << key;
  for (const char* key : {"tempo", "sig", "key"}) EXPECT_EQ(state.at(key), expect.at(key)) << key;

  const auto& tracks = doc.at("tracks").as_array();
  const auto& wantTracks = expect.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), wantTracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // "s" (solo) is left out: for the tracks on the surface's strips the document shows the strip's light.
    for (const char* key : {"n", "name", "m", "r", "i", "sel", "k"})
      EXPECT_EQ(tracks[i].as_object().at(key), wantTracks[i].as_object().at(key)) << "track " << i << " " << key;
  }
  const auto& regions = doc.at("regions").as_array();
  const auto& wantRegions = expect.at("regions").as_array();
  ASSERT_EQ(regions.size(), wantRegions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (const char* key : {"t", "n", "k", "m"})
      EXPECT_EQ(regions[i].as_object().at(key), wantRegions[i].as_object().at(key)) << "region " << i << " " << key;
    for (const char* key : {"s", "e"})
      EXPECT_EQ(regions[i].as_object().at(key).to_number<double>(),
                wantRegions[i].as_object().at(key).to_number<double>())
          << "region " << i << " " << key;
  }
  // The reader's geometry is there for the colour sampler: every unmuted region, an icon per track.
  std::size_t unmuted = 0;
  for (const auto& r : wantRegions) unmuted += !r.as_object().at("m").as_bool();
  EXPECT_EQ(rig.ax.layout().regions.size(), unmuted);
  EXPECT_EQ(rig.ax.layout().icons.size(), wantTracks.size());
}

TEST(ReaderController, UndoAndRedoPressTheEditMenu) {
  Rig rig;
  rig.controller.run("undo");
  rig.settle(1);
  rig.controller.run("redo");
  rig.settle(1);
  EXPECT_EQ(rig.tree->pressed(), (std::vector<std::string>{"Undo Region Move", "Redo Region Move"}));
  EXPECT_TRUE(rig.daw.presses.empty());  // nothing went through the surface
}

TEST(ReaderController, UndoFallsBackToTheSurfaceWhenTheMenuItemIsOff) {
  Rig rig;
  rig.tree->poke(rig.tree->byID("undo"), "AXEnabled", false);
  rig.controller.run("undo");
  rig.settle(1);
  EXPECT_TRUE(rig.tree->pressed().empty());
  ASSERT_EQ(rig.daw.presses.size(), 1u);
  EXPECT_EQ(rig.daw.presses[0].note, 0x51);
}

TEST(ReaderController, MarkersAreAddedAndDeletedThroughTheNavigateMenu) {
  Rig rig;
  rig.controller.run("markerAdd");
  rig.settle(0.5);
  rig.controller.run("markerDelete");
  rig.settle(0.5);
  EXPECT_EQ(rig.tree->pressed(), (std::vector<std::string>{"Create Marker", "Delete Marker at Playhead Position"}));
  EXPECT_TRUE(rig.controller.markers.empty());  // learned at bar 1, then deleted there
}

}  // namespace
}  // namespace kestrova
