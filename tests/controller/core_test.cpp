// The controller's life cycle: DAW discovery, the read schedule and the trust in reads, the transport
// history derived from the surface, and the display-sleep assertion.

#include <gtest/gtest.h>

#include <random>

#include "support/controller_rig.h"

namespace kestrova {
namespace {

using test::ControllerRig;
using test::kLiveID;
using test::kLogicID;

constexpr std::uint8_t kPlay = 0x5E, kRecord = 0x5F;

// A program as the workspace reports it: by identifier, or (no identifier) a MIDI peer by its client name.
struct Running {
  std::string id;
  std::string peerName;
  bool peer = false;
};

Running app(std::string id) { return {std::move(id), {}, false}; }
// A peer may come without an identifier, and is then known only by its client name, which can be
// empty as well.
Running peer(std::string name, std::string id = {}) { return {std::move(id), std::move(name), true}; }

struct DiscoveryCase {
  std::vector<Running> running;
  std::optional<Controller::DAW> expected;
  std::string value;  // "daw" in the state document
  std::string name;   // "dawName"
};

TEST(ControllerDiscovery, FollowsTheDAWOrderAndNamesAnUnknownMackieHostByItsClient) {
  using D = Controller::DAW;
  // Rows with several programs show the precedence. Being on the MIDI endpoints counts most, so
  // REAPER there beats a Logic that merely runs, and even the unknown zrythm beats a running
  // Qtractor. Otherwise a fixed order decides, not the order of launch: Logic wins although Live
  // was started first. An unknown peer with an empty name gets a general title.
  const std::vector<DiscoveryCase> cases = {
      {{}, std::nullopt, "", ""},
      {{app("com.example.editor")}, std::nullopt, "", ""},
      {{app(kLiveID)}, D::live, "live", "Ableton Live"},
      {{app(kLogicID)}, D::logic, "logic", "Logic Pro"},
      {{app(kLiveID), app(kLogicID)}, D::logic, "logic", "Logic Pro"},
      {{app(""), app(kLiveID)}, D::live, "live", "Ableton Live"},
      {{app("org.ardour.Ardour")}, D::ardour, "ardour", "Ardour"},
      // A Mac DAW and a Linux DAW both running: the Mac DAWs come first.
      {{app("org.ardour.Ardour"), app(kLiveID)}, D::live, "live", "Ableton Live"},
      {{app("fm.reaper.Reaper"), app("com.bitwig.BitwigStudio")}, D::reaper, "reaper", "REAPER"},
      {{app("com.bitwig.BitwigStudio")}, D::bitwig, "bitwig", "Bitwig Studio"},
      {{app("org.rncbc.qtractor")}, D::qtractor, "qtractor", "Qtractor"},
      {{app("com.tracktion.Waveform")}, D::waveform, "waveform", "Tracktion Waveform"},
      // A known DAW on the endpoints is that DAW, and the program on the endpoints wins over one that only runs,
      // known or not.
      {{peer("", "org.ardour.Ardour")}, D::ardour, "ardour", "Ardour"},
      {{app("org.ardour.Ardour"), peer("REAPER", "fm.reaper.Reaper")}, D::reaper, "reaper", "REAPER"},
      {{app(kLogicID), peer("REAPER", "fm.reaper.Reaper")}, D::reaper, "reaper", "REAPER"},
      {{peer("REAPER", "fm.reaper.Reaper"), peer("", "org.ardour.Ardour")}, D::ardour, "ardour", "Ardour"},
      {{peer("zrythm"), app("org.rncbc.qtractor")}, D::mackie, "mackie", "zrythm"},
      {{peer("zrythm")}, D::mackie, "mackie", "zrythm"},
      {{peer("")}, D::mackie, "mackie", "Mackie Control host"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each row, so that no DAW found earlier can influence the next search.
    ControllerRig rig;
    for (const auto& r : c.running) {
      Workspace::App a;
      a.bundleID = r.id;
      a.name = r.peerName;
      a.midiPeer = r.peer;
      rig.sim.workspace.launch(a);
    }
    // Called directly, without start, so the result depends on the list of running programs alone
    // and not on launch notices.
    rig.controller.findDAW();
    EXPECT_EQ(rig.controller.daw, c.expected) << c.value;
    const auto doc = rig.controller.snapshot(1);
    EXPECT_EQ(doc.at("daw").as_string(), c.value);
    EXPECT_EQ(doc.at("dawName").as_string(), c.name);
  }
}

TEST(ControllerDiscovery, AnotherUnknownHostTakingOverIsANewDAW) {
  ControllerRig rig;
  rig.controller.start();
  Workspace::App a;
  a.midiPeer = true;
  a.name = "first host";
  const long first = rig.sim.workspace.launch(a);
  rig.loop.runReady();
  ASSERT_EQ(rig.controller.dawTitle(), "first host");
  // Planted by hand as a trace of the first host. It has to be gone after the change.
  rig.controller.takes = 2;
  const auto signature = rig.controller.signature();

  // Both programs count as the same DAW value, mackie, so only the name tells them apart. The loop
  // does not run between the quit and the launch, so the controller handles the notices with the
  // second host already there.
  rig.sim.workspace.quit(first);
  a.name = "second host";
  rig.sim.workspace.launch(a);
  rig.loop.runReady();
  EXPECT_EQ(rig.controller.daw, Controller::DAW::mackie);
  EXPECT_EQ(rig.controller.dawTitle(), "second host");
  EXPECT_EQ(rig.controller.takes, 0) << "a different host: what we knew of the first no longer holds";
  EXPECT_NE(rig.controller.signature(), signature) << "the watch hears of the new name";
}

TEST(ControllerDiscovery, QuittingLogicWhileLiveRunsResetsEverything) {
  ControllerRig rig;
  rig.sim.workspace.launch(kLiveID);
  rig.startWithLogic();
  ASSERT_EQ(rig.controller.daw, Controller::DAW::logic);
  ASSERT_TRUE(rig.mcu.online);

  // State of every kind is planted here, so that the checks below can tell a real reset from
  // values that were at their defaults anyway.
  rig.controller.takes = 3;
  rig.controller.takeStart = Controller::Pos{5, 1, 1, 1};
  rig.controller.setProject(ControllerRig::projectWith("Song", {"Kick"}));
  rig.controller.project.tempo = 99;
  const int changesBefore = rig.changes;

  rig.sim.workspace.terminate(kLogicID);
  rig.loop.runReady();  // the notification arrives on the loop

  // Live was running all along but ranked below Logic. The controller moves over to it at once,
  // yet carries nothing across: the surface link is down and the project is back at its defaults.
  EXPECT_EQ(rig.controller.daw, Controller::DAW::live);
  EXPECT_FALSE(rig.mcu.online);
  EXPECT_EQ(rig.controller.takes, 0);
  EXPECT_FALSE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.project, Project{});
  EXPECT_EQ(rig.controller.project.end, 129);
  EXPECT_EQ(rig.controller.project.sig, "4/4");
  EXPECT_GT(rig.changes, changesBefore);
}

// The counterpart of the reset above: going from no DAW to a first one keeps the surface online
// and the take count, since there was no earlier DAW they could belong to.
TEST(ControllerDiscovery, LogicStartingLaterIsFoundWithoutResettingTheSurface) {
  ControllerRig rig;
  rig.controller.start();
  rig.advance(0.1);
  ASSERT_FALSE(rig.controller.daw);
  ASSERT_TRUE(rig.mcu.online);
  rig.controller.takes = 2;

  rig.sim.workspace.launch(kLogicID);
  rig.loop.runReady();
  EXPECT_EQ(rig.controller.daw, Controller::DAW::logic);
  EXPECT_TRUE(rig.mcu.online);
  EXPECT_EQ(rig.controller.takes, 2);
}

// Three calls, one outcome each: with nothing installed the call does nothing, with Logic
// installed it opens it once, and with a DAW already known it opens nothing more. The empty
// activation list shows that Logic was not brought to the front.
TEST(ControllerDiscovery, OpenStartsLogicInTheBackgroundOnlyWhenNoDAWRuns) {
  ControllerRig rig;
  rig.controller.start();
  rig.controller.openDAW();
  EXPECT_TRUE(rig.sim.workspace.opened.empty()) << "not installed: nothing to open";

  rig.sim.workspace.install(kLogicID, "file:///Applications/Logic%20Pro.app");
  rig.controller.openDAW();
  ASSERT_EQ(rig.sim.workspace.opened.size(), 1u);
  rig.loop.runReady();
  EXPECT_EQ(rig.controller.daw, Controller::DAW::logic) << "found through the launch notification";
  EXPECT_TRUE(rig.sim.workspace.activated.empty());

  rig.controller.openDAW();
  EXPECT_EQ(rig.sim.workspace.opened.size(), 1u);
}

TEST(ControllerDiscovery, DestroyedControllerIgnoresLateNotificationsAndTimers) {
  auto rig = std::make_unique<ControllerRig>();
  rig->startWithLogic();
  {
    // A second controller over the same services, gone before its callbacks fire.
    Controller gone(rig->sim.services(rig->loop, rig->mcu));
    // Leaves a subscription and a timer behind on services that outlive this controller. Its
    // destruction at the end of the block must make both harmless.
    gone.start();
    gone.readSoon();
  }
  rig->sim.workspace.terminate(kLogicID);
  rig->advance(3);  // would touch the dead controller if anything still held it
  EXPECT_FALSE(rig->controller.daw);
}

// ---- Read schedule ----

struct ScheduleCase {
  double duration;
  // The larger of one second and four times the duration: 0.2 s gives 0.8 and so 1.0, while 0.4 s
  // gives 1.6 and 0.7 s gives 2.8.
  double minimumGap;
};

TEST(ControllerReads, ReadAtMostEveryMaxOfOneSecondAndFourTimesTheLastRead) {
  for (const auto& c : std::vector<ScheduleCase>{{0.0, 1.0}, {0.2, 1.0}, {0.4, 1.6}, {0.7, 2.8}}) {
    ControllerRig rig;
    rig.sim.ax.duration = c.duration;
    rig.sim.ax.standing = ControllerRig::projectWith("Song", {"Kick"});
    rig.startWithLogic();
    rig.advance(8);  // past the strip walk the first read starts, which holds reads back
    // Only the starts from here on are measured. With a timer of one second a permitted gap is
    // rounded up to whole seconds, so 1.6 appears as 2 and 2.8 as 3.
    rig.sim.ax.readTimes.clear();
    rig.advance(10);
    const auto& starts = rig.sim.ax.readTimes;
    // Guards the loops below, which would pass without comparing anything if there were fewer than
    // two starts.
    ASSERT_GE(starts.size(), 3u) << c.duration;
    for (std::size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(starts[i] - starts[i - 1], c.minimumGap - 1e-6) << "duration " << c.duration;
    // And no slower than the 1 s timer allows.
    for (std::size_t i = 1; i < starts.size(); ++i)
      EXPECT_LE(starts[i] - starts[i - 1], std::ceil(c.minimumGap - 1e-9) + 1e-6) << "duration " << c.duration;
  }
}

TEST(ControllerReads, OnlyForLogicWithAWatchUnlessForcedAndNeverDuringAWalk) {
  ControllerRig rig;
  rig.sim.workspace.launch(kLiveID);
  rig.controller.start();
  rig.advance(3);
  // Even a forced read is refused here: forcing lifts the need for a watch and the minimum
  // interval, not the need for Logic.
  rig.controller.readProject(true);
  EXPECT_EQ(rig.sim.ax.reads, 0) << "Live is not read";

  rig.sim.workspace.terminate(kLiveID);
  rig.sim.workspace.launch(kLogicID);
  rig.watching = false;
  rig.advance(3);
  EXPECT_EQ(rig.sim.ax.reads, 0) << "no watch, no timed reads";

  rig.controller.readProject(true);
  rig.controller.readProject(true);
  EXPECT_EQ(rig.sim.ax.reads, 2) << "forced reads ignore the watch and the interval";

  // Sets the flag of a strip walk by hand. It holds back forced reads too, so the count stays at
  // 2.
  rig.controller.strips.mapper.mapping = true;
  rig.controller.readProject(true);
  EXPECT_EQ(rig.sim.ax.reads, 2);
}

TEST(ControllerReads, ReadSoonForcesOneReadAfterThreeTenths) {
  ControllerRig rig;
  rig.watching = false;
  rig.startWithLogic();
  rig.controller.readSoon();
  // Just short of the 0.3 s delay. The next step goes to 0.31 s, past it.
  rig.advance(0.29);
  EXPECT_EQ(rig.sim.ax.reads, 0);
  rig.advance(0.02);
  EXPECT_EQ(rig.sim.ax.reads, 1);
}

// ---- Trust in reads ----

struct ReadFixture : ::testing::Test {
  // Each test starts from an accepted project, "Song" with two tracks, so that a later read can be
  // seen to replace it or to be ignored.
  ControllerRig rig;
  void SetUp() override {
    rig.watching = false;  // reads only when the test asks
    rig.startWithLogic();
    rig.sim.ax.queued.push_back(ControllerRig::projectWith("Song", {"Kick", "Snare"}));
    read();
    ASSERT_EQ(rig.controller.project.tracks.size(), 2u);
  }
  // Queues a result for the simulated reader and then asks for a read. A missing value stands for
  // a read that yields no project.
  void read(std::optional<Project> result) {
    rig.sim.ax.queued.push_back(std::move(result));
    read();
  }
  void read() {
    // The forced read ignores the interval, so tests can call this many times without advancing
    // the clock. The loop must run afterwards for the result to reach the controller.
    rig.controller.readProject(true);
    rig.loop.runReady();
  }
  // A project with a name but no tracks. By default the name matches the accepted project, which
  // is the case the controller distrusts.
  Project empty(std::string name = "Song") {
    Project p;
    p.name = std::move(name);
    return p;
  }
};

TEST_F(ReadFixture, TheFourthEmptyReadInARowReplacesAStoppedProject) {
  // Three empty reads in a row are held back as possible misreadings. The fourth is believed and
  // sets the counter back to 0.
  for (int i = 0; i < 3; ++i) {
    read(empty());
    EXPECT_EQ(rig.controller.project.tracks.size(), 2u) << "empty read " << i + 1 << " is distrusted";
  }
  read(empty());
  EXPECT_TRUE(rig.controller.project.tracks.empty());
  EXPECT_EQ(rig.controller.emptyReads, 0);
}

TEST_F(ReadFixture, AGoodReadInBetweenStartsTheCountAgain) {
  read(empty());
  read(empty());
  // Five empty reads in total, but at most three in a row, since this good one sets the count
  // back. Without that, the second empty read after it would be the fourth and would clear the
  // tracks.
  read(ControllerRig::projectWith("Song", {"Kick", "Snare"}));
  read(empty());
  read(empty());
  read(empty());
  EXPECT_EQ(rig.controller.project.tracks.size(), 2u);
}

TEST_F(ReadFixture, APlayingProjectIsNeverEmptied) {
  rig.daw.setLight(kPlay, 0x7F);
  rig.advance(0.05);
  for (int i = 0; i < 10; ++i) read(empty());
  EXPECT_EQ(rig.controller.project.tracks.size(), 2u);
  // The count goes on rising well past the limit of four. It is the playing transport that holds
  // the tracks, not a stopped counter.
  EXPECT_EQ(rig.controller.emptyReads, 10);
  // Another project's name is believed even while playing.
  read(empty("Other Song"));
  EXPECT_EQ(rig.controller.project.name, "Other Song");
}

TEST_F(ReadFixture, AnEmptyReadOfAnotherProjectIsAcceptedAtOnce) {
  // A different name shows that the read is not a failed reading of "Song", so one is enough.
  read(empty("Other Song"));
  EXPECT_EQ(rig.controller.project.name, "Other Song");
  EXPECT_TRUE(rig.controller.project.tracks.empty());
}

TEST_F(ReadFixture, NoResultChangesNothing) {
  const auto version = rig.controller.projectVersion;
  read(std::nullopt);
  // The version stays the same as well, so nothing that follows it takes a missing result for a
  // change.
  EXPECT_EQ(rig.controller.projectVersion, version);
  EXPECT_EQ(rig.controller.project.tracks.size(), 2u);
}

TEST_F(ReadFixture, AReadThatOutlivesLogicIsDropped) {
  rig.sim.ax.duration = 0.5;
  rig.sim.ax.queued.push_back(ControllerRig::projectWith("Song", {"Kick", "Snare", "Bass"}));
  rig.controller.readProject(true);
  // Logic quits while the read is still under way. The result, due after 0.5 s, then finds no DAW
  // and must not fill the project that the quit has just reset.
  rig.sim.workspace.terminate(test::kLogicID);
  rig.advance(1);
  EXPECT_FALSE(rig.controller.daw);
  EXPECT_EQ(rig.controller.project, Project{});
}

TEST_F(ReadFixture, ALockedScreenDropsEmptyReadsThatWouldBeAccepted) {
  rig.sim.screenLock.locked = true;
  read(empty("Other Song"));
  EXPECT_EQ(rig.controller.project.name, "Song");
  // Six in a row are more than the four that would otherwise be believed. The single read after
  // unlocking is accepted at once because its name differs.
  for (int i = 0; i < 6; ++i) read(empty());
  EXPECT_EQ(rig.controller.project.tracks.size(), 2u);
  rig.sim.screenLock.locked = false;
  read(empty("Other Song"));
  EXPECT_EQ(rig.controller.project.name, "Other Song");
}

TEST_F(ReadFixture, AcceptedReadsGoThroughTheColourHooks) {
  int looks = 0;
  std::function<void()> sampled;
  rig.controller.applyColors = [](Project p) {
    for (auto& t : p.tracks) t.color = "FF0000";
    return p;
  };
  // Keeps the completion callback instead of calling it, so the test decides when the colour
  // sampling is finished.
  rig.controller.lookColors = [&](const LogicAX::Layout&, std::function<void()> done) {
    ++looks;
    sampled = std::move(done);
  };
  read(ControllerRig::projectWith("Song", {"Kick", "Snare", "Bass"}));
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(rig.controller.project.tracks[2].color, "FF0000");

  rig.controller.applyColors = [](Project p) {
    for (auto& t : p.tracks) t.color = "00FF00";
    return p;
  };
  const auto version = rig.controller.projectVersion;
  // Finishing the sampling runs applyColors again over the stored project, now with the second
  // function. The version rises by one, although no new read took place.
  sampled();
  EXPECT_EQ(rig.controller.project.tracks[0].color, "00FF00");
  EXPECT_EQ(rig.controller.projectVersion, version + 1);
}

// ---- setProject ----

TEST(ControllerSetProject, NotifiesByWhatChanged) {
  ControllerRig rig;
  auto base = ControllerRig::projectWith("Song", {"Kick", "Snare"});
  Project::Region r1{1, 1.0, 2.0, "a", "midi", false, ""};
  Project::Region r2{2, 3.0, 4.0, "b", "audio", false, ""};
  base.regions = {r1, r2};
  rig.controller.setProject(base);
  rig.controller.strips.fitting.stripMap = std::vector<int>{1, 2};
  rig.controller.markers = {{"Intro", 1.0}};
  rig.controller.panOf[1] = 5;

  // Columns of the table: whether onChange is called, whether the strip map is dropped, and
  // whether the markers are dropped. The pans share the last column. The version and the project
  // notice are not listed, because they follow any difference at all.
  struct Case {
    const char* what;
    std::function<void(Project&)> edit;
    bool onChange;
    bool clearsMap;
    bool clearsMarkers;
  };
  // Regions and the cycle range reach only the project notice. Tempo, signature, key and track
  // state call onChange too. A changed track name makes the strip map void, and a changed project
  // name clears the map, the markers and the pans, yet without onChange.
  const std::vector<Case> cases = {
      {"nothing", [](Project&) {}, false, false, false},
      {"region moved", [](Project& p) { p.regions[0].end = 2.5; }, false, false, false},
      {"regions reordered", [](Project& p) { std::swap(p.regions[0], p.regions[1]); }, false, false, false},
      {"cycle", [](Project& p) { p.cycleEnd = 9; }, false, false, false},
      {"tempo", [](Project& p) { p.tempo = 90; }, true, false, false},
      {"sig", [](Project& p) { p.sig = "3/4"; }, true, false, false},
      {"key", [](Project& p) { p.key = "C major"; }, true, false, false},
      {"mute", [](Project& p) { p.tracks[0].mute = true; }, true, false, false},
      {"track renamed", [](Project& p) { p.tracks[1].name = "Clap"; }, true, true, false},
      {"project renamed", [](Project& p) { p.name = "Other"; }, false, true, true},
  };
  for (const auto& c : cases) {
    // Going back to the base project is itself a change that can clear the map and the markers, so
    // these are planted after it. The counters are taken later still, to count only the edit.
    rig.controller.setProject(base);
    rig.controller.strips.fitting.stripMap = std::vector<int>{1, 2};
    rig.controller.markers = {{"Intro", 1.0}};
    rig.controller.panOf[1] = 5;
    auto next = base;
    c.edit(next);
    const auto version = rig.controller.projectVersion;
    const int changes = rig.changes, projectChanges = rig.projectChanges;
    rig.controller.setProject(next);
    const bool same = std::string(c.what) == "nothing";
    EXPECT_EQ(rig.controller.projectVersion, version + (same ? 0 : 1)) << c.what;
    EXPECT_EQ(rig.projectChanges, projectChanges + (same ? 0 : 1)) << c.what;
    EXPECT_EQ(rig.changes, changes + (c.onChange ? 1 : 0)) << c.what;
    EXPECT_EQ(!rig.controller.strips.fitting.stripMap.has_value(), c.clearsMap) << c.what;
    EXPECT_EQ(rig.controller.markers.empty(), c.clearsMarkers) << c.what;
    EXPECT_EQ(rig.controller.panOf.empty(), c.clearsMarkers) << c.what;
  }
}

TEST(ControllerSetProject, ATrackListChangeForgetsUnreachableTracks) {
  ControllerRig rig;
  rig.controller.setProject(ControllerRig::projectWith("Song", {"Kick"}));
  // Track 4 is marked by hand. A new tempo leaves the mark, while a longer track list clears it,
  // because track numbers may then mean other tracks.
  rig.controller.strips.jobs.unreachable = {4};
  auto same = rig.controller.project;
  same.tempo = 100;
  rig.controller.setProject(same);
  EXPECT_EQ(rig.controller.strips.jobs.unreachable.size(), 1u);
  rig.controller.setProject(ControllerRig::projectWith("Song", {"Kick", "Bass"}));
  EXPECT_TRUE(rig.controller.strips.jobs.unreachable.empty());
}

// ---- surfaceChanged: transport history ----

struct SurfaceFixture : ::testing::Test {
  ControllerRig rig;
  void SetUp() override {
    // Keeps timed reads out, so project changes and read counts come from the surface alone.
    rig.watching = false;
    rig.startWithLogic();
  }
};

TEST_F(SurfaceFixture, RecordFromAStopTakesTheRestingPositionAsTheTakeStart) {
  rig.daw.setPosition(5);
  // A position at rest enters the stop history and must have been there for a moment before it is
  // taken as the start of a recording.
  rig.advance(0.5);
  ASSERT_FALSE(rig.controller.stops.empty());
  EXPECT_EQ(rig.controller.stops.back().pos, (Controller::Pos{5, 1, 1, 1}));

  rig.mcu.press(kRecord);
  rig.advance(1.0);
  EXPECT_EQ(rig.controller.takes, 1);
  ASSERT_TRUE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.takeStart->bar, 5);

  rig.mcu.press(0x5D);  // stop
  rig.advance(0.1);
  const auto stopped = Controller::Pos::parse(rig.mcu.time());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(rig.controller.stops.back().pos, *stopped);
  // Turns bar and beat into one number, with four beats to a bar: bar 5 beat 1 is 21, so the final
  // stop has to lie beyond it.
  EXPECT_GT(stopped->bar * 4 + stopped->beat, 5 * 4 + 1) << "the transport moved while recording";
}

TEST_F(SurfaceFixture, TakeStartFallsBackToTheOldestStopWhenAllAreFresh) {
  rig.daw.setPosition(7);
  rig.advance(0.5);
  const double now = rig.loop.now();
  // Two positions just 0.15 and 0.1 s old, both too recent to count as a place of rest. The older
  // one, bar 3, is then used rather than none.
  rig.controller.stops = {{{3, 1, 1, 1}, now - 0.15}, {{7, 1, 1, 1}, now - 0.1}};
  rig.mcu.press(kRecord);
  rig.advance(0.05);
  ASSERT_TRUE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.takeStart->bar, 3);

  // With no history at all there is no take start.
  rig.mcu.press(0x5D);
  rig.advance(0.5);
  rig.controller.stops.clear();
  // Makes the record light below count as the start of a new recording. The lights are set
  // directly, so there is no record command that could leave a pending position.
  rig.controller.wasRecording = false;
  rig.daw.setLight(kRecord, 0x7F);
  rig.daw.setLight(kPlay, 0x7F);
  rig.advance(0.05);
  EXPECT_FALSE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.takes, 2);
}

TEST_F(SurfaceFixture, PunchingInWhilePlayingTakesTheDisplayedPosition) {
  rig.daw.setPosition(2);
  rig.advance(1);
  rig.mcu.press(kPlay);
  // Long enough to carry the transport from bar 2 into bar 3, so the two possible answers differ.
  rig.advance(2.3);
  const auto before = Controller::Pos::parse(rig.mcu.time());
  rig.mcu.press(kRecord);
  rig.advance(0.02);
  ASSERT_TRUE(rig.controller.takeStart);
  ASSERT_TRUE(before);
  // Where the display was when recording began, not where the transport last rested (bar 2).
  EXPECT_EQ(rig.controller.takeStart->bar, 3);
  EXPECT_EQ(rig.controller.takeStart->beat, before->beat);
}

TEST_F(SurfaceFixture, ThePendingTakeStartOfARecordCommandWins) {
  rig.daw.setPosition(9);
  rig.advance(1);
  // Set by hand, as the record command would do. Bar 17 differs from the displayed bar 9, which
  // shows which of the two was used, and it is cleared after use so that the next recording does
  // not inherit it.
  rig.controller.pendingTakeStart = Controller::Pos{17, 1, 1, 1};
  rig.mcu.press(kRecord);
  rig.advance(0.05);
  ASSERT_TRUE(rig.controller.takeStart);
  EXPECT_EQ(rig.controller.takeStart->bar, 17);
  EXPECT_FALSE(rig.controller.pendingTakeStart);
}

TEST_F(SurfaceFixture, StopsKeepTheLastEightDistinctPositions) {
  // Twelve bars are shown, each twice. Repeats are dropped and the oldest entries pushed out,
  // which leaves bars 5 to 12.
  for (int bar = 1; bar <= 12; ++bar) {
    rig.daw.setPosition(bar);
    rig.advance(0.05);
    rig.daw.setPosition(bar);  // the same again adds nothing
    rig.advance(0.05);
  }
  ASSERT_EQ(rig.controller.stops.size(), 8u);
  EXPECT_EQ(rig.controller.stops.front().pos.bar, 5);
  EXPECT_EQ(rig.controller.stops.back().pos.bar, 12);

  // A display that does not read as a position leaves the history alone.
  rig.daw.showTimeText("  ALERT   ");
  rig.advance(0.05);
  ASSERT_EQ(rig.controller.stops.size(), 8u);
  EXPECT_EQ(rig.controller.stops.back().pos.bar, 12);
}

TEST_F(SurfaceFixture, TheEndOfRecordingReadsTheNewTake) {
  // Stopping, or punching out while the transport plays on.
  for (std::uint8_t ending : {std::uint8_t{0x5D}, kRecord}) {
    rig.mcu.press(kRecord);
    rig.advance(1);
    ASSERT_TRUE(rig.daw.recording());
    const int reads = rig.sim.ax.reads;
    rig.mcu.press(ending);
    rig.advance(0.2);
    EXPECT_EQ(rig.sim.ax.reads, reads) << int(ending);
    rig.advance(0.2);
    EXPECT_EQ(rig.sim.ax.reads, reads + 1) << int(ending);
    rig.mcu.press(0x5D);
    rig.advance(0.5);
  }
}

TEST_F(SurfaceFixture, SmpteModeIsSwitchedBackAtMostEveryThreeSeconds) {
  // A DAW that keeps showing SMPTE whatever we press, while its display keeps changing.
  for (int i = 0; i < 70; ++i) {
    rig.daw.setLight(0x71, 0x7F);
    rig.daw.setLight(0x72, 0);
    // Switching between bars 1 and 2 gives the controller a surface change in every round, so the
    // limit on presses is really put to the test.
    rig.daw.setPosition(1 + i % 2);
    rig.advance(0.1);
  }
  EXPECT_EQ(rig.pressCount(0x35), 3) << "7 s of SMPTE mode: at 0 s, after 3 s and after 6 s";
}

TEST_F(SurfaceFixture, SmpteModeEndsWithOnePress) {
  // Unlike the DAW in the test above, this one obeys the button. One press therefore ends the
  // mode, and the five seconds that follow must bring no second one.
  rig.daw.showSmpte(true);
  rig.advance(0.5);
  EXPECT_EQ(rig.pressCount(0x35), 1);
  EXPECT_NE(rig.mcu.surface.lights[0x72], 0) << "back in beats mode";
  rig.advance(5);
  EXPECT_EQ(rig.pressCount(0x35), 1);
}

TEST_F(SurfaceFixture, SoloPatternChangesRaiseTheProjectVersionOncePerChange) {
  const auto version = rig.controller.projectVersion;
  // A solo light. Switching it on and off counts as one change each, while the other light in
  // between leaves the version alone.
  rig.daw.setLight(0x09, 0x7F);
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.projectVersion, version + 1);
  rig.daw.setLight(0x5A, 0x7F);  // some other light
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.projectVersion, version + 1);
  rig.daw.setLight(0x09, 0);
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.projectVersion, version + 2);
}

TEST_F(SurfaceFixture, PanIsLearnedFromTheSelectedStripUnlessItShowsVolume) {
  auto p = ControllerRig::projectWith("Song", {"Kick", "Snare", "Bass"});
  p.tracks[1].selected = true;
  rig.controller.setProject(p);
  rig.daw.setChannels({"Kick", "Snare", "Bass"});
  rig.daw.setLight(0x19, 0x7F);  // strip 2 selected
  // Each strip has a cell of seven characters in both LCD rows. Strip 2 therefore starts at 7 in
  // the upper row and at 56 + 7 in the lower, where its value is shown.
  rig.daw.writeLCD(56 + 7, "  +12  ");
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.panOf[2], 12);

  // The upper cell now names the value below as a volume, so -30 must not replace the pan of 12
  // learned before.
  rig.daw.writeLCD(7, "Volume ");
  rig.daw.writeLCD(56 + 7, "  -30  ");
  rig.advance(0.05);
  EXPECT_EQ(rig.controller.panOf[2], 12);
}

struct PanCase {
  const char* what;
  int selectedTrack;  // 0: none
  std::uint8_t selectLight;
  const char* lower;  // the selected strip's lower LCD cell
  bool touching;
  std::optional<int> learned;  // panOf of the selected track afterwards
};

TEST(ControllerPanLearning, OnlyTheSelectedTracksOwnStripTeachesItsPan) {
  // The first row meets every condition, and each of the others breaks one: the strip must belong
  // to the selected track, some strip must be selected, the cell must read as a number, and no
  // fader may be touched.
  const std::vector<PanCase> cases = {
      {"its strip", 2, 0x19, "  -30  ", false, -30},
      {"another strip selected", 3, 0x19, "  -30  ", false, std::nullopt},
      {"no track selected", 0, 0x19, "  -30  ", false, std::nullopt},
      {"no strip selected", 2, 0, "  -30  ", false, std::nullopt},
      {"not a pan value", 2, 0x19, " Pan   ", false, std::nullopt},
      {"a fader held touched", 2, 0x19, "  -30  ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.watching = false;
    rig.startWithLogic();
    auto p = ControllerRig::projectWith("Song", {"Kick", "Snare", "Bass"});
    if (c.selectedTrack) p.tracks[c.selectedTrack - 1].selected = true;
    rig.controller.setProject(p);
    rig.daw.setChannels({"Kick", "Snare", "Bass"});
    rig.daw.writeLCD(56 + 7, c.lower);  // before the Select light, so the DAW's own pan cell is never read
    if (c.selectLight) rig.daw.setLight(c.selectLight, 0x7F);
    if (c.touching) rig.mcu.touching = 1;
    rig.advance(0.05);
    const auto& pans = rig.controller.panOf;
    const auto it = pans.find(c.selectedTrack);
    EXPECT_EQ(it == pans.end() ? std::nullopt : std::optional<int>(it->second), c.learned) << c.what;
    if (!c.learned) {
      // Looks at the whole map, not just the selected track, so a pan stored under a wrong track
      // number is caught too.
      EXPECT_TRUE(pans.empty()) << c.what;
    }
  }
}

TEST_F(SurfaceFixture, EverySurfaceChangeIsPassedOn) {
  const int changes = rig.changes;
  rig.daw.setLight(0x59, 0x7F);
  rig.advance(0.05);
  EXPECT_EQ(rig.changes, changes + 1);
}

// ---- Random input ----

// A DAW sending arbitrary lights, time displays and LCD text while the watch fires arbitrary commands:
// nothing may crash, the history keeps its bounds, and every long command ends.
TEST(ControllerRandom, ArbitrarySurfacesAndCommandsKeepTheControllerSound) {
  // The fixed seed makes a failing run repeatable. Adding or reordering a random call changes
  // everything drawn after it.
  std::mt19937 random(2026);
  const std::uint8_t lights[] = {0x5E, 0x5F, 0x71, 0x72, 0x54, 0x08, 0x09, 0x18, 0x19, 0x1F};
  const char* commands[] = {"record",    "play",         "stop",       "start",     "retake",     "undo",
                            "redo",      "save",         "cycleIn",    "soloClear", "markerPrev", "markerNext",
                            "markerAdd", "markerDelete", "markerScan", "open",      "bogus"};
  // Ordinary positions mixed with a negative bar, very large numbers, zero beats, and texts that
  // do not read as a position.
  const char* times[] = {"  1 1 1  1", " 12 3 2 17", "-99 1 1  1", "999 9 9999",
                         "  ALERT   ", "   x 1 1 1", "          ", "  3 0 0  0"};
  ControllerRig rig;
  rig.sim.trust.trusted = true;
  rig.sim.menu.menus = {{"Edit", {{"Undo", true}, {"Redo", true}}},
                        {"Navigate", {{"Create Marker", true}, {"Delete Marker at Playhead Position", true}}}};
  rig.sim.ax.standing = ControllerRig::projectWith("Song", {"Kick", "Snare"});
  rig.startWithLogic();
  rig.daw.setChannels({"Kick", "Snare"});
  for (int i = 0; i < 3000; ++i) {
    switch (random() % 6) {
      case 0:
        rig.daw.setLight(lights[random() % std::size(lights)], random() % 2 ? 0x7F : 0);
        break;
      case 1:
        rig.daw.showTimeText(times[random() % std::size(times)]);
        break;
      case 2: {
        std::string text(random() % 20, ' ');
        // Gives printable ASCII from 0x20 to 0x7E. The text has up to 19 characters and may start
        // at any of the 112 cells, so it can run past the end of the display.
        for (auto& c : text) c = static_cast<char>(0x20 + random() % 0x5F);
        rig.daw.writeLCD(static_cast<int>(random() % 112), text);
        break;
      }
      case 3:
        rig.controller.run(commands[random() % std::size(commands)]);
        break;
      case 4: {
        const long long far = static_cast<long long>(random()) * (random() % 2 ? 1 : -1);
        if (random() % 2) {
          // One jog in three gets the full distance of up to 32 bits in either direction, the
          // others at most 29. The remainder keeps its sign in C++, so locate receives zero and
          // negative bars as well.
          rig.controller.jog(random() % 3 ? far % 30 : far);
        } else {
          rig.controller.locate(far % 40);
        }
        break;
      }
      default:
        rig.advance(static_cast<double>(random() % 200) / 1000.0);
    }
    const auto& stops = rig.controller.stops;
    // Checked after every step, so a failure points to the action that broke the history: at most
    // eight stops, and no two neighbours alike.
    ASSERT_LE(stops.size(), 8u);
    for (std::size_t k = 1; k < stops.size(); ++k) ASSERT_FALSE(stops[k].pos == stops[k - 1].pos);
  }
  // Left alone, every sequence comes to an end.
  rig.daw.setLight(0x5E, 0);
  rig.daw.setPosition(4);
  rig.advance(120);
  EXPECT_FALSE(rig.controller.busy);
  EXPECT_FALSE(rig.controller.jogTarget);
  EXPECT_FALSE(rig.controller.markerMode);
  EXPECT_TRUE(rig.controller.jogArrived.empty());
}

// ---- Display sleep ----

TEST(ControllerKeepAwake, HoldsTheAssertionWhileAWatchDrivesARunningDAW) {
  ControllerRig rig;
  rig.watching = false;
  rig.startWithLogic();
  rig.advance(2);
  // Zero means that no assertion is held. A running DAW is not enough without a watch.
  EXPECT_EQ(rig.controller.awake, 0u);

  rig.watching = true;
  rig.advance(1);
  EXPECT_NE(rig.controller.awake, 0u);
  EXPECT_EQ(rig.sim.displaySleep.held.size(), 1u);
  EXPECT_EQ(rig.sim.displaySleep.lastReason, "Kestrova on the Apple Watch is controlling Logic Pro");
  rig.advance(5);
  EXPECT_EQ(rig.sim.displaySleep.taken, 1) << "taken once, kept";

  rig.watching = false;
  rig.advance(1);
  EXPECT_EQ(rig.controller.awake, 0u) << "released when the watch goes quiet";
  EXPECT_TRUE(rig.sim.displaySleep.held.empty());
  rig.watching = true;
  rig.advance(1);
  // Taken a second time after the release, which shows that the first one was really given back
  // and not kept. Quitting Logic then releases it although the watch is still there.
  EXPECT_EQ(rig.sim.displaySleep.taken, 2);

  rig.sim.workspace.terminate(kLogicID);
  rig.advance(1);
  EXPECT_EQ(rig.controller.awake, 0u);
  EXPECT_TRUE(rig.sim.displaySleep.held.empty());
}

}  // namespace
}  // namespace kestrova
