// The real program with its Ardour reader against a real headless Ardour whose session changes: Ardour closes
// session A and opens session B in the same process, and /project shows B within 3 s; a watch's mute reaches B's
// track 17. And sessions of 20 and 64 tracks, listed whole, with a mute sent the moment the list is complete on a
// track off the first strips (Ardour redraws 64 strips slowly on a busy machine, and a strip job gives up after
// eight presses).

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ardour_host.h"
#include "support/real_program.h"

namespace kestrova::test {
namespace {

std::vector<std::string> trackNames(const json::value& project) {
  std::vector<std::string> names;
  if (!project.is_object()) return names;
  for (const auto& t : project.as_object().at("tracks").as_array())
    names.emplace_back(t.as_object().at("name").as_string());
  return names;
}

// Ardour's own names of its tracks 1 to `count`, as the script reports them.
std::vector<std::string> namesInArdour(ArdourHost& ardour, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    const std::string question = "name " + std::to_string(i);
    const std::string answer = ardour.ask(question);
    if (answer.rfind(question + " ", 0) != 0) break;
    names.push_back(answer.substr(question.size() + 1));
  }
  return names;
}

// Waits until the program's strips are placed (the surface online and its offset known).
bool stripsPlaced(Program& program) {
  return within(60, [&] {
    const auto debug = program.get("/debug");
    if (!debug.is_object()) return false;
    const auto* offset = debug.as_object().if_contains("offset");
    return debug.as_object().at("online").as_bool() && offset && offset->is_int64() && offset->as_int64() >= 0;
  });
}

// Sessions "alpha" (12 tracks) and "beta" (20), with names whose short forms on the strips tell them apart.
ArdourHost::Settings alpha() {
  return {12,
          {"Kick Drum", "Snare Top", "Overheads", "Bass DI", "Rhythm Left", "Rhythm Right", "Lead Vocal", "Backing Vox",
           "Grand Piano", "Strings Pad", "Synth Lead", "Room Mics"},
          "alpha"};
}
ArdourHost::Settings beta() {
  return {20,
          {"Cello", "Drums", "Flute",   "Gongs", "Harp",    "Kalimba", "Lute",   "Marimba", "Oboe",    "Piccolo",
           "Sitar", "Tabla", "Ukulele", "Viola", "Whistle", "Xylo",    "Zither", "Banjo",   "Celesta", "Dulcimer"},
          "beta"};
}

// Session A (12 tracks) open in Ardour, then B (20 tracks, other names) loaded in the same process: /project shows
// B within 3 s; with `thenMute`, a watch's mute on B's track 17 then reaches Ardour.
void anotherSessionInTheSameArdour(bool thenMute) {
  // Session B is made first: making it runs an Ardour of its own.
  const ArdourHost::Settings a = alpha();
  const ArdourHost::Settings b = beta();
  std::string problem;
  const std::string folderB = ArdourHost::prepare(b, problem);
  ASSERT_FALSE(folderB.empty()) << problem;

  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();
  ArdourHost ardour(a);
  ASSERT_EQ(ardour.start(), "");
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  ASSERT_EQ(namesInArdour(ardour, 12), a.names) << ardour.log();

  json::value project;
  ASSERT_TRUE(within(60,
                     [&] {
                       project = program.get("/project");
                       return trackNames(project) == a.names;
                     }))
      << json::serialize(project) << "\n"
      << json::serialize(program.get("/debug"));
  ASSERT_TRUE(stripsPlaced(program)) << json::serialize(program.get("/debug"));

  // Ardour closes A and opens B; the surface goes with the session and comes back with B's.
  // Loading takes Ardour long on a busy machine (it also opened A slowly): as long as it took to start.
  const std::string loaded = ardour.ask("load " + folderB + " beta", 180);
  ASSERT_EQ(loaded.rfind("loaded", 0), 0u) << loaded << "\n" << ardour.log();
  const auto opened = Clock::now();
  ASSERT_EQ(namesInArdour(ardour, 20), b.names) << ardour.log();
  const bool shown = within(30, [&] {
    project = program.get("/project");
    return trackNames(project) == b.names;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
  ASSERT_TRUE(shown) << "Ardour " << ardour.pid() << ": " << json::serialize(project) << "\n"
                     << json::serialize(program.get("/debug"));
  ::testing::Test::RecordProperty("seconds_to_new_session", std::to_string(seconds));
  std::printf("another session in the same Ardour: /project showed it %.1f s after it was open\n", seconds);
  EXPECT_LT(seconds, 3.0) << json::serialize(program.get("/debug"));
  EXPECT_EQ(text(project, "name"), "beta");
  EXPECT_EQ(text(program.get("/state"), "daw"), "ardour");

  if (!thenMute) return;

  // Ardour's surface of the new session needs the ports joined again (the script joins nothing by itself).
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  ASSERT_EQ(ardour.ask("muted 17"), "muted 17 0");
  program.post("/track?n=17&a=mute&on=1");
  EXPECT_TRUE(within(30, [&] { return ardour.ask("muted 17") == "muted 17 1"; }))
      << json::serialize(program.get("/debug"));
  EXPECT_EQ(ardour.ask("muted 16"), "muted 16 0");
}

TEST(ArdourSessions, AnotherSessionInTheSameArdourIsShownWithinThreeSeconds) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  anotherSessionInTheSameArdour(false);
}

TEST(ArdourSessions, AnotherSessionInTheSameArdourTakesCommands) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  anotherSessionInTheSameArdour(true);
}

// Ardour opens "alpha" while "beta" is at the top of its recent list: /project shows alpha's tracks and never
// beta's, from the first read on.
TEST(ArdourSessions, TheSessionArdourHasOpenIsShownNotTheTopOfItsRecentList) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  const ArdourHost::Settings b = beta();
  std::string problem;
  const std::string folderB = ArdourHost::prepare(b, problem);
  ASSERT_FALSE(folderB.empty()) << problem;
  ArdourHost::Settings a = alpha();
  a.recent = {{b.session, folderB}};

  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();
  ArdourHost ardour(a);
  ASSERT_EQ(ardour.start(), "");
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();

  json::value project;
  bool showedBeta = false;
  ASSERT_TRUE(within(60,
                     [&] {
                       project = program.get("/project");
                       const auto names = trackNames(project);
                       if (names == b.names) showedBeta = true;
                       return names == a.names;
                     }))
      << json::serialize(project) << "\n"
      << json::serialize(program.get("/debug"));
  EXPECT_FALSE(showedBeta);
  EXPECT_EQ(text(project, "name"), "alpha");
}

// A session of `tracks` opened in Ardour, listed whole by /project; a mute on `track`, sent the moment the list is
// complete (before the surface need be online: it waits for the surface), reaches Ardour and no other track.
void muteTheMomentTheProjectIsComplete(int tracks, int track) {
  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();
  ArdourHost ardour({tracks, {}, "wide"});
  ASSERT_EQ(ardour.start(), "");
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  const auto names = namesInArdour(ardour, tracks);
  ASSERT_EQ(names.size(), static_cast<std::size_t>(tracks))
      << "Ardour made only " << names.size() << " of the " << tracks << " tracks\n"
      << ardour.log();

  json::value project;
  ASSERT_TRUE(within(120,
                     [&] {
                       project = program.get("/project");
                       return trackNames(project) == names;
                     }))
      << json::serialize(project) << "\n"
      << json::serialize(program.get("/debug"));

  const std::string n = std::to_string(track);
  ASSERT_EQ(ardour.ask("muted " + n), "muted " + n + " 0");
  program.post("/track?n=" + n + "&a=mute&on=1");
  EXPECT_TRUE(within(60, [&] { return ardour.ask("muted " + n) == "muted " + n + " 1"; }))
      << json::serialize(program.get("/debug"));
  const std::string neighbour = std::to_string(track - 1);
  EXPECT_EQ(ardour.ask("muted " + neighbour), "muted " + neighbour + " 0");
}

TEST(ArdourSessions, SixtyFourTracksAreListedWholeAndAMuteOffTheFirstStripsReachesArdour) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  muteTheMomentTheProjectIsComplete(64, 12);
}

// Run it ten times over (ctest --repeat until-fail:10): the command must never be lost while the surface comes up.
TEST(ArdourSessions, AMuteSentTheMomentTwentyTracksAreListedReachesArdour) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  muteTheMomentTheProjectIsComplete(20, 17);
}

}  // namespace
}  // namespace kestrova::test
