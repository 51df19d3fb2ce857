// Tracks from the surface, for a Mackie host no reader serves: the walk's channels become the project's tracks,
// the lights their states, and a change on the strips walks them again.

#include <gtest/gtest.h>

#include "strip_world.h"
#include "strips/surface_project.h"

namespace kestrova::test {
namespace {

struct HostWorld : StripWorld {
  // An unknown program hosting the surface, with this mixer; no window reader.
  void startWithHost(const std::vector<std::string>& names) {
    daw.setMixer(mixerOf(names));
    Workspace::App host;
    host.midiPeer = true;
    host.name = "Some Host";
    sim.workspace.launch(host);
    controller.start();
    advance(0.5);
    waitForWalk();
  }
  std::vector<std::string> trackNames() const { return controller.project.trackNames(); }
  // The names as the host's LCD shows them.
  static std::vector<std::string> shown(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(SimDAW::stripLabel(n));
    return out;
  }
  std::vector<int> trackNumbers() const {
    std::vector<int> n;
    for (const auto& t : controller.project.tracks) n.push_back(t.n);
    return n;
  }
};

TEST(SurfaceProject, TheWalkedChannelsAreTheTracksInTheDAWsOrder) {
  struct Case {
    const char* what;
    int channels;
    bool wholeBanks;
  };
  const Case cases[] = {
      {"one page", 5, false},
      {"the last page overlaps the one before", 12, false},
      {"Bank Right by whole banks only: the one-channel phase", 12, true},
      {"five pages", 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostWorld world;
    world.daw.wholeBanks = c.wholeBanks;
    world.startWithHost(bandOf(c.channels));
    EXPECT_EQ(world.controller.daw, Controller::DAW::mackie);
    EXPECT_EQ(world.trackNames(), HostWorld::shown(bandOf(c.channels)));
    EXPECT_EQ(world.trackNumbers(), numbers(1, c.channels));
    EXPECT_EQ(world.stripMap(), numbers(1, c.channels));
    const auto doc = world.controller.projectSnapshot();
    EXPECT_EQ(doc.at("tracks").as_array().size(), static_cast<std::size_t>(c.channels));
  }
}

TEST(SurfaceProject, NamesAreTheLCDsAndLongOnesStayAsItShowsThem) {
  HostWorld world;
  const std::vector<std::string> names{"Lead Vocal Double", "Kick", "Acoustic Guitar"};
  world.startWithHost(names);
  ASSERT_NE(SimDAW::stripLabel(names[0]), names[0]) << "the host shortens it";
  EXPECT_EQ(world.trackNames(), HostWorld::shown(names));
  EXPECT_EQ(world.trackNames()[1], "Kick");
}

TEST(SurfaceProject, LightsKeepTheStatesAndTrackCommandsReachChannelsOffTheStrips) {
  HostWorld world;
  world.startWithHost(bandOf(20));
  ASSERT_EQ(world.controller.project.tracks.size(), 20u);

  // Muting track 14 banks it onto the strips; the DAW lights its mute and the project follows.
  world.controller.track(14, "mute", true);
  world.settle();
  EXPECT_TRUE(world.daw.channels()[13].mute);
  EXPECT_TRUE(world.controller.project.track(14)->mute);

  // Back to the first bank: track 14 is off the strips and stays muted in the project.
  world.controller.track(2, "solo", true);
  world.settle();
  EXPECT_TRUE(world.daw.channels()[1].solo);
  EXPECT_TRUE(world.controller.project.track(2)->solo);
  EXPECT_TRUE(world.controller.project.track(14)->mute);
  const auto doc = world.controller.projectSnapshot();
  for (const auto& t : doc.at("tracks").as_array()) {
    const auto& o = t.as_object();
    const auto n = o.at("n").as_int64();
    EXPECT_EQ(o.at("m").as_bool(), n == 14) << n;
    EXPECT_EQ(o.at("s").as_bool(), n == 2) << n;
  }
}

TEST(SurfaceProject, ARenameOrANewChannelOnTheStripsIsWalkedAgain) {
  HostWorld world;
  world.startWithHost(bandOf(6));
  world.advance(11);  // walks started by a misfit are at least ten seconds apart

  auto channels = mixerOf(bandOf(6));
  channels[2].name = "Marimba";
  world.daw.setMixer(channels);
  world.advance(4);  // the misfit must last two seconds
  world.waitForWalk();
  EXPECT_EQ(world.trackNames()[2], SimDAW::stripLabel("Marimba"));
  EXPECT_EQ(world.trackNames().size(), 6u);

  world.advance(11);
  channels.push_back(mixerOf({"Cowbell"})[0]);
  world.daw.setMixer(channels);
  world.advance(4);
  world.waitForWalk();
  EXPECT_EQ(world.trackNames().size(), 7u);
  EXPECT_EQ(world.trackNames().back(), SimDAW::stripLabel("Cowbell"));
}

TEST(SurfaceProject, AHalfPaintedPageIsWaitedForOrWalkedAgainButNeverTaken) {
  // The DAW paints the names after a bank move in two goes, the left four late: a page read between the two
  // holds four names of the old page, and the channels of such a walk repeat tracks.
  struct Case {
    const char* what;
    int latePaints;  // negative: every bank move
    double late;
    int walkedAgain;  // walks started again right after a doubtful one
  };
  const Case cases[] = {
      {"every move a little late: waited for", -1, 0.5, 0},
      {"one move too late to wait for: walked again", 1, 2.0, 1},
      {"every move too late: a few walks in a row, no more", -1, 2.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostWorld world;
    world.daw.paintLate = c.late;
    world.daw.latePaints = c.latePaints;
    world.startWithHost(bandOf(12));
    for (int i = 0; i < 4; ++i) {
      world.advance(3);  // a walk again is held back a little
      world.waitForWalk();
    }
    const auto lines = world.activity();
    const auto again = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("strips changed while they were walked") && line.ends_with("walking them again");
    });
    EXPECT_EQ(again, c.walkedAgain);
    if (c.latePaints < 0 && c.late > 1) continue;  // no walk can read such a DAW right
    EXPECT_EQ(world.trackNames(), HostWorld::shown(bandOf(12)));
    EXPECT_EQ(world.stripMap(), numbers(1, 12));
  }
}

TEST(SurfaceProject, NoWalkWhileAReaderServesTheDAWOrBeforeTheDAWShowsANameAndNoneForLogic) {
  {
    HostWorld world;
    world.controller.readerServes = [] { return true; };
    world.startWithHost(bandOf(12));
    EXPECT_TRUE(world.bankMoves().empty());
    EXPECT_TRUE(world.controller.project.tracks.empty());
  }
  {
    HostWorld world;
    world.startWithHost({});
    world.advance(30);
    EXPECT_TRUE(world.bankMoves().empty()) << "no names on the strips: nothing to walk";
    world.daw.setMixer(mixerOf({"Kick"}));
    world.advance(12);
    world.waitForWalk();
    EXPECT_EQ(world.trackNames(), (std::vector<std::string>{"Kick"}));
  }
  {
    HostWorld world;
    world.daw.setMixer(mixerOf(bandOf(3)));
    world.startWithLogic();  // Logic's tracks come from its window: none read, so none
    world.advance(30);
    EXPECT_TRUE(world.bankMoves().empty());
  }
}

TEST(SurfaceProject, ChannelNamesFromPages) {
  const StripNames a{"A", "B", "C", "D", "E", "F", "G", "H"};
  const StripNames b{"E", "F", "G", "H", "I", "J", "K", "L"};  // moved by four
  const StripNames c{"I", "J", "", "", "", "", "", ""};        // moved by eight, two left
  using Names = std::vector<std::string>;
  EXPECT_EQ(surfaceChannelNames({}), Names{});
  EXPECT_EQ(surfaceChannelNames({c}), (Names{"I", "J"}));
  EXPECT_EQ(surfaceChannelNames({a, b}), (Names{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"}));
  EXPECT_EQ(surfaceChannelNames({a, c}), (Names{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
  // Ten channels named alike: the last page shows the end, so it repeats nothing of the page before.
  const StripNames alike{"Strngs", "Strngs", "Strngs", "Strngs", "Strngs", "Strngs", "Strngs", "Strngs"};
  const StripNames alikeEnd{"Strngs", "Strngs", "", "", "", "", "", ""};
  EXPECT_EQ(surfaceChannelNames({alike, alikeEnd}), Names(10, "Strngs"));
  EXPECT_FALSE(lastMoveInDoubt({alike, alikeEnd}));
  // A full last page of names alike could repeat any part of the one before; a count settles it.
  EXPECT_TRUE(lastMoveInDoubt({alike, alike}));
  EXPECT_FALSE(lastMoveInDoubt({a, b}));
  EXPECT_EQ(surfaceChannelNames({alike, alike}, 6), Names(10, "Strngs"));
}

// The channels of a host that lights a bank button while it is held and shows blank strips past its last
// channel, as Ardour does, numbered `count` with the last ten named alike.
std::vector<std::string> endingAlike(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i)
    names.push_back(i > count - 10 ? "Strings " + std::string(1, static_cast<char>('A' + i - (count - 9)))
                                   : "Ch" + std::to_string(i));
  return names;
}

TEST(SurfaceProject, AHostThatAnswersPressesGivesItsSixtyFourChannelsWithinTwoSeconds) {
  HostWorld world;
  world.daw.blankEnd = true;
  world.daw.answersPresses = true;
  const auto names = endingAlike(64);
  world.daw.setMixer(mixerOf(names));
  Workspace::App host;
  host.midiPeer = true;
  host.name = "Some Host";
  const double joined = world.loop.now();
  world.sim.workspace.launch(host);
  world.controller.start();
  double complete = -1;
  for (double t = 0; t < 10 && complete < 0; t += 0.01) {
    world.advance(0.01);
    if (world.controller.project.tracks.size() == names.size() && !world.controller.strips.mapper.mapping)
      complete = world.loop.now() - joined;
  }
  ASSERT_GE(complete, 0) << "the project never held all the channels: " << world.controller.project.tracks.size() << " "
                         << testing::PrintToString(world.activity()) << " "
                         << testing::PrintToString(world.bankMoves());
  EXPECT_LE(complete, 2.0);
  EXPECT_EQ(world.trackNames(), HostWorld::shown(names));
  EXPECT_EQ(world.stripMap(), numbers(1, 64));
}

TEST(SurfaceProject, ChannelsNamedAlikeAtTheEndAreAllThere) {
  struct Case {
    const char* what;
    int channels;
    bool blankEnd;
    bool answers;
  };
  const Case cases[] = {
      {"ten channels, the last page blank past them", 10, true, true},
      {"twenty, a host that does not answer presses", 20, true, false},
      // A host that stops at its last full page: the last move went four channels, counted with presses back.
      {"twelve, the last page full", 12, false, true},
      {"twenty, the last page full, a host that does not answer", 20, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostWorld world;
    world.daw.blankEnd = c.blankEnd;
    world.daw.answersPresses = c.answers;
    world.startWithHost(endingAlike(c.channels));
    EXPECT_EQ(world.trackNames(), HostWorld::shown(endingAlike(c.channels)))
        << testing::PrintToString(world.activity()) << " " << testing::PrintToString(world.bankMoves());
  }
}

}  // namespace
}  // namespace kestrova::test
