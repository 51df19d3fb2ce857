// The demo end to end: watch requests through the real server on loopback, the controller, the surface on
// its in-memory port and the stand-in DAW, all on simulated time.

#include "demo/demo_world.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::demo_test {
namespace {

namespace json = boost::json;

int regionsOn(const json::object& project, int track) {
  int n = 0;
  for (const auto& r : project.at("regions").as_array()) n += r.as_object().at("t").to_number<int>() == track;
  return n;
}

TEST(Demo, StartsOnlineWithTheSongOnScreen) {
  DemoWorld world;
  const auto state = world.state();
  EXPECT_EQ(state.at("daw"), "logic");
  EXPECT_EQ(state.at("online"), true);
  EXPECT_EQ(state.at("tempo").to_number<double>(), 96);
  const auto project = world.project();
  EXPECT_EQ(project.at("name"), "Kestrova Demo");
  EXPECT_EQ(project.at("tracks").as_array().size(), 24u);
  EXPECT_EQ(project.at("cycleStart").to_number<double>(), 9);
}

TEST(Demo, TheSongRepeatsOrCutsToTheTracksAsked) {
  const DemoDAW::Song song = demoSong();
  struct Case {
    int tracks;
    const char* last;  // the name of the last track
    bool folder;       // whether it is a folder
  };
  for (const Case& c : {Case{1, "Drums", true}, Case{24, "Room Mics", false}, Case{25, "Drums 2", true},
                        Case{500, "Harmony 1 21", false}}) {
    SCOPED_TRACE(c.tracks);
    const DemoDAW::Song big = repeatedSong(song, c.tracks);
    ASSERT_EQ(big.tracks.size(), static_cast<std::size_t>(c.tracks));
    EXPECT_EQ(big.tracks.back().n, c.tracks);
    EXPECT_EQ(big.tracks.back().name, c.last);
    EXPECT_EQ(big.tracks.back().folder, c.folder);
    // Every copy of a track has the regions of the original, on its own number.
    for (const auto& t : big.tracks) {
      const int original = (t.n - 1) % 24 + 1;
      const auto on = [](const auto& regions, int n) {
        return std::count_if(regions.begin(), regions.end(), [n](const auto& r) { return r.track == n; });
      };
      ASSERT_EQ(on(big.regions, t.n), on(song.regions, original)) << t.name;
    }
    // One armed, one selected track: the first copy's.
    EXPECT_EQ(std::count_if(big.tracks.begin(), big.tracks.end(), [](const auto& t) { return t.rec; }),
              c.tracks >= 19 ? 1 : 0);
  }
}

TEST(Demo, ABigSongReachesTheProjectDocument) {
  DemoWorld world(8, 120);
  const auto project = world.project();
  const auto& tracks = project.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), 120u);
  EXPECT_EQ(tracks[119].at("name"), "Room Mics 5");
  EXPECT_EQ(regionsOn(project, 98), regionsOn(project, 2));  // Kick 5 plays what Kick plays
  EXPECT_GT(regionsOn(project, 98), 0);
}

TEST(Demo, ProjectColoursAreTheOnesTheWindowShows) {
  DemoWorld world;
  world.advance(4);  // a read, then the sample it asks for, then the read that carries the colours
  const auto project = world.project();
  const auto& song = world.demo.song();
  const auto& tracks = project.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), song.tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i].at("c").as_string(), song.tracks[i].color) << i;
  const auto& regions = project.at("regions").as_array();
  int unmuted = 0;
  for (const auto& r : song.regions) {
    if (r.muted) continue;
    ++unmuted;
    const auto shown = std::find_if(regions.begin(), regions.end(), [&](const json::value& v) {
      return v.at("t").to_number<int>() == r.track && v.at("s").to_number<double>() == r.start;
    });
    ASSERT_NE(shown, regions.end()) << r.name;
    EXPECT_EQ(shown->at("c").as_string(), r.color) << r.name;
  }
  EXPECT_GE(unmuted, 30);
}

TEST(Demo, TempoNudgeMovesTheControlBarSliderAndTheSongFollows) {
  DemoWorld world;
  world.ask("POST", "/tempo?d=2&rid=t1");
  world.advance(2.5);
  EXPECT_EQ(world.demo.song().tempo, 106);
  EXPECT_EQ(world.state().at("tempo").to_number<double>(), 106);
}

TEST(Demo, AnOutsizedTempoNudgeTakesFortyStepsAtMostAndTheReaderCarriesOn) {
  DemoWorld world;
  world.ask("POST", "/tempo?d=-3000000000&rid=t1");
  // The window takes each step as a DAW does, held in its range at once: no state on the way shows less.
  for (int i = 0; i < 50; ++i) {
    world.advance(0.05);
    EXPECT_GE(world.state().at("tempo").to_number<double>(), 5) << "after " << (i + 1) * 0.05 << " s";
  }
  // Forty steps of 5 down from 96, held at the DAW's lowest tempo.
  EXPECT_EQ(world.demo.song().tempo, 5);
  EXPECT_EQ(world.state().at("tempo").to_number<double>(), 5);
}

TEST(Demo, MutingATrackOffTheSurfaceBringsItOnAStripAndTheNextReadAgrees) {
  DemoWorld world;
  world.ask("POST", "/track?n=20&a=mute&on=1&rid=k1");
  world.advance(4);
  EXPECT_TRUE(world.demo.surface().channels()[19].mute);
  const auto project = world.project();
  const auto& track = project.at("tracks").as_array().at(19).as_object();
  EXPECT_EQ(track.at("name"), "Harmony 1");
  EXPECT_EQ(track.at("m"), true);
}

TEST(Demo, ATrackCommandRightAfterStoppingWaitsOutTheStripWalkAndRuns) {
  // As a new user tries it: as soon as the project lists its tracks, play for 3 s, stop, and mute track 20 at once.
  DemoWorld world(0);
  while (world.project().at("tracks").as_array().size() != 24u && world.loop.now() < 10) world.advance(0.1);
  world.ask("POST", "/do?c=play&rid=p1");
  world.advance(3);
  world.ask("POST", "/do?c=stop&rid=p2");
  world.ask("POST", "/track?n=20&a=mute&on=1&rid=k1");
  // The walk over the strips that the first read set off is still under way: the command waits for it.
  ASSERT_TRUE(world.controller.strips.mapper.mapping);
  world.advance(12);
  EXPECT_TRUE(world.demo.surface().channels()[19].mute);
  EXPECT_EQ(world.project().at("tracks").as_array().at(19).as_object().at("m"), true);
}

TEST(Demo, PlayMovesTheTimeDisplayBarByBarAtTheTempo) {
  DemoWorld world;
  world.ask("POST", "/do?c=play&rid=p1");
  world.advance(0.5);
  EXPECT_EQ(world.state().at("playing"), true);
  // 96 beats per minute in 4/4: a bar every 2.5 seconds.
  world.advance(5);
  const auto state = world.state();
  EXPECT_EQ(state.at("bar").to_number<int>(), 3);
  world.ask("POST", "/do?c=stop&rid=p2");
  world.advance(0.5);
  EXPECT_EQ(world.state().at("playing"), false);
}

TEST(Demo, ATakeAppearsAsANewRegionOnTheArmedTrack) {
  DemoWorld world;
  const int before = regionsOn(world.project(), 19);  // Lead Vox, armed
  world.ask("POST", "/do?c=record&rid=r1");
  world.advance(5.2);
  EXPECT_EQ(world.state().at("recording"), true);
  world.ask("POST", "/do?c=record&rid=r2");  // recording: stops
  world.advance(2.5);
  const auto state = world.state();
  EXPECT_EQ(state.at("recording"), false);
  EXPECT_EQ(state.at("takes").to_number<int>(), 1);
  const auto project = world.project();
  ASSERT_EQ(regionsOn(project, 19), before + 1);
  const auto& regions = project.at("regions").as_array();
  const auto take = std::find_if(regions.begin(), regions.end(), [](const json::value& r) {
    return r.as_object().at("n").as_string().starts_with("Lead Vox#");
  });
  ASSERT_NE(take, regions.end());
  EXPECT_EQ(take->as_object().at("s").to_number<double>(), 1);
  EXPECT_GE(take->as_object().at("e").to_number<double>(), 3);
}

TEST(Demo, UndoThroughTheEditMenuTakesTheTakeBackAndRedoRestoresIt) {
  DemoWorld world;
  world.ask("POST", "/do?c=record&rid=r1");
  world.advance(3);
  world.ask("POST", "/do?c=stop&rid=r2");
  world.advance(2.5);
  const int withTake = regionsOn(world.project(), 19);
  world.ask("POST", "/do?c=undo&rid=u1");
  world.advance(2.5);
  EXPECT_EQ(world.demo.accessibility().pressed(), std::vector<std::string>{"Undo Recording"});
  EXPECT_EQ(regionsOn(world.project(), 19), withTake - 1);
  world.ask("POST", "/do?c=redo&rid=u2");
  world.advance(2.5);
  EXPECT_EQ(regionsOn(world.project(), 19), withTake);
}

TEST(Demo, MarkerJumpLandsOnTheNextMarkerAndIsLearned) {
  DemoWorld world;
  world.ask("POST", "/do?c=markerNext&rid=m1");
  world.advance(1);
  EXPECT_EQ(world.state().at("bar").to_number<int>(), 9);
  const auto project = world.project();
  const auto& markers = project.at("markers").as_array();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].as_object().at("bar").to_number<double>(), 9);
}

TEST(Demo, AddingAndDeletingAMarkerGoThroughTheNavigateMenu) {
  DemoWorld world;
  world.ask("POST", "/locate?bar=5&rid=l1");
  world.advance(2);
  ASSERT_EQ(world.state().at("bar").to_number<int>(), 5);
  world.ask("POST", "/do?c=markerAdd&rid=m1");
  world.advance(0.5);
  ASSERT_EQ(world.demo.song().markers.size(), 6u);
  EXPECT_EQ(world.demo.song().markers[1].bar, 5);
  world.ask("POST", "/do?c=markerDelete&rid=m2");
  world.advance(0.5);
  EXPECT_EQ(world.demo.song().markers.size(), 5u);
  EXPECT_EQ(world.demo.accessibility().pressed(),
            (std::vector<std::string>{"Create Marker", "Delete Marker at Playhead Position"}));
}

TEST(Demo, SavingTheUnsavedSongAsksFirstAndEnterAnswers) {
  DemoWorld world;
  world.ask("POST", "/do?c=save&rid=s1");
  world.advance(0.5);
  auto state = world.state();
  ASSERT_TRUE(state.contains("alert"));
  EXPECT_NE(state.at("alert").as_string().find("Save changes"), json::string::npos);
  world.ask("POST", "/do?c=enter&rid=s2");
  world.advance(0.5);
  state = world.state();
  EXPECT_FALSE(state.contains("alert"));
  EXPECT_EQ(state.at("dirty"), false);
}

TEST(Demo, TheLevelStreamCarriesMovingMetersWhilePlaying) {
  DemoWorld world;
  world.ask("POST", "/do?c=play&rid=p1");
  world.advance(0.5);
  LoopbackClient levels(world.loop, *world.server.boundPort());
  levels.send("GET /levels HTTP/1.1\r\nHost: localhost\r\n\r\n");
  for (int i = 0; i < 100; ++i) {
    world.loop.advance(0.01);
    levels.pump(1);
  }
  // Lines after the padding: some carry a non-zero meter.
  std::size_t lines = 0;
  bool moving = false;
  std::size_t at = levels.received.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t end; (end = levels.received.find('\n', at + 4)) != std::string::npos; at = end - 3) {
    const std::string line = levels.received.substr(at + 4, end - at - 4);
    if (line.find('{') == std::string::npos) continue;
    ++lines;
    const auto doc = json::parse(line.substr(line.find('{'))).as_object();
    for (const auto& m : doc.at("m").as_array()) moving |= m.to_number<double>() > 0;
  }
  EXPECT_GE(lines, 2u);
  EXPECT_TRUE(moving) << levels.received.substr(0, 2000);
}

}  // namespace
}  // namespace kestrova::demo_test
