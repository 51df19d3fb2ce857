// The real program with its Ardour reader against a real headless Ardour: /project lists the twelve tracks by
// their full names, in order, with their colours, and the region, the markers and the loop range from the session
// file; a watch's mute reaches Ardour.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ardour_host.h"
#include "support/real_program.h"

namespace kestrova::test {
namespace {

const std::vector<std::string> kNames{"Kick Drum Inside", "Snare Top Mic",       "Overheads Stereo",
                                      "Bass DI Clean",    "Rhythm Guitar Left",  "Rhythm Guitar Right",
                                      "Lead Vocal Main",  "Backing Vocals High", "Grand Piano",
                                      "Strings Pad Wide", "Synth Lead Saw",      "Room Ambience"};

// The colour tests/data/ardour/session.lua gives track i: red rises, green stays, blue falls.
std::string colour(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X80%02X", (i * 20) % 256, (255 - i * 20) % 256);
  return text;
}

TEST(ArdourReader, ProjectListsTheFullNamesInOrderWithColoursMarkersAndTheLoop) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();

  ArdourHost ardour({12, kNames});
  ASSERT_EQ(ardour.start(), "");
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  const auto joined = Clock::now();

  // Ardour's own list: on a loaded JACK server it may have made fewer tracks than asked for.
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    const std::string question = "name " + std::to_string(i);
    const std::string answer = ardour.ask(question);
    if (answer.rfind(question + " ", 0) != 0) break;
    names.push_back(answer.substr(question.size() + 1));
  }
  ASSERT_EQ(names.size(), 12u) << "Ardour made only " << names.size() << " of the 12 tracks\n" << ardour.log();

  json::value project;
  const bool full = within(120, [&] {
    project = program.get("/project");
    if (!project.is_object()) return false;
    const auto& o = project.as_object();
    return o.at("tracks").as_array().size() == names.size() && o.at("markers").as_array().size() == 2u;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - joined).count();
  ASSERT_TRUE(full) << json::serialize(project) << "\n" << json::serialize(program.get("/debug"));
  RecordProperty("seconds_to_full_project", std::to_string(seconds));
  std::printf("12 tracks with the reader: a full /project %.1f s after the ports were joined\n", seconds);

  const auto& o = project.as_object();
  const auto& tracks = o.at("tracks").as_array();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i].as_object();
    EXPECT_EQ(t.at("n").as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(t.at("name").as_string(), kNames[i]);
    EXPECT_EQ(t.at("name").as_string(), names[i]);
    EXPECT_EQ(t.at("c").as_string(), colour(static_cast<int>(i) + 1)) << kNames[i];
    EXPECT_EQ(t.at("k").as_string(), "audio");
  }
  // At 120 BPM in 4/4 a bar lasts 2 s: the markers at 2 s and 8 s, the loop from 4 s to 12 s, the region from
  // 0.5 s for 2 s, in the first track's colour.
  const auto& markers = o.at("markers").as_array();
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].as_object().at("name").as_string(), "Verse");
  EXPECT_EQ(markers[0].as_object().at("bar").to_number<double>(), 2.0);
  EXPECT_EQ(markers[1].as_object().at("name").as_string(), "Chorus");
  EXPECT_EQ(markers[1].as_object().at("bar").to_number<double>(), 5.0);
  EXPECT_EQ(o.at("cycleStart").to_number<double>(), 3.0);
  EXPECT_EQ(o.at("cycleEnd").to_number<double>(), 7.0);
  const auto& regions = o.at("regions").as_array();
  ASSERT_EQ(regions.size(), 1u) << json::serialize(project);
  EXPECT_EQ(regions[0].as_object().at("t").as_int64(), 1);
  EXPECT_EQ(regions[0].as_object().at("s").to_number<double>(), 1.25);
  EXPECT_EQ(regions[0].as_object().at("e").to_number<double>(), 2.25);
  EXPECT_EQ(regions[0].as_object().at("n").as_string(), "Intro");
  EXPECT_EQ(regions[0].as_object().at("c").as_string(), colour(1));

  const json::value state = program.get("/state");
  EXPECT_EQ(text(state, "daw"), "ardour") << json::serialize(state);

  // A watch's mute goes out as a strip job once the surface is online and the program has placed its strips: the
  // surface's short names must line up with the full ones. The project comes from the file long before that, and
  // on a loaded machine the strips can be placed seconds after the handshake (3 s seen), longer than a strip job
  // waits; so the mute is sent once they are.
  json::value live;
  ASSERT_TRUE(within(60, [&] {
    live = program.get("/state");
    return text(live, "daw") == "ardour" && live.as_object().at("online").as_bool();
  })) << json::serialize(live);
  ASSERT_TRUE(within(60, [&] {
    live = program.get("/debug");
    const auto* offset = live.is_object() ? live.as_object().if_contains("offset") : nullptr;
    return offset && offset->is_int64() && offset->as_int64() >= 0;
  })) << json::serialize(live);
  ASSERT_EQ(ardour.ask("muted 10"), "muted 10 0");
  program.post("/track?n=10&a=mute&on=1");
  EXPECT_TRUE(within(30, [&] { return ardour.ask("muted 10") == "muted 10 1"; }))
      << json::serialize(program.get("/debug"));
  EXPECT_EQ(ardour.ask("muted 9"), "muted 9 0");
  EXPECT_EQ(ardour.ask("muted 2"), "muted 2 0");
}

}  // namespace
}  // namespace kestrova::test
