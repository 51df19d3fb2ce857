// The real program against a real Ardour (headless, on the JACK server the tests use), with no reader for Ardour:
// it finds Ardour by its MIDI client, takes the tracks from Ardour's surface, and a watch's mute reaches Ardour's
// tenth track as Ardour itself reports. The ports are joined the moment Ardour's surface ports appear, the order
// in which Ardour used to fall silent after the handshake.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>

#include "controller/controller.h"
#include "support/ardour_host.h"
#include "support/real_program.h"

namespace kestrova::test {
namespace {

TEST(ArdourSurface, FoundByItsClientItsTracksFromTheSurfaceAndAMuteReachesIt) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  const auto before = ArdourHost::kestrovaPorts();
  Program program(Program::Settings{{"KESTROVA_ARDOUR_READER", "0"}});  // the tracks as the surface shows them
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();

  ArdourHost ardour;
  const std::string problem = ardour.start();
  ASSERT_EQ(problem, "");
  // At once: Ardour is still probing for surfaces when the ports meet.
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  const auto joined = Clock::now();

  json::value state;
  EXPECT_TRUE(within(60, [&] {
    state = program.get("/state");
    return text(state, "daw") == "ardour" && state.as_object().at("online").as_bool();  // text(): an object
  })) << json::serialize(state);
  EXPECT_EQ(text(state, "dawName"), "Ardour");

  // The tracks as Ardour's LCD names them, in Ardour's order.
  json::value project;
  const bool full = within(120, [&] {
    project = program.get("/project");
    return project.is_object() && project.as_object().at("tracks").as_array().size() == 12u;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - joined).count();
  ASSERT_TRUE(full) << json::serialize(project) << "\n" << json::serialize(program.get("/debug"));
  RecordProperty("seconds_to_full_project", std::to_string(seconds));
  std::printf("12 tracks: a full /project %.1f s after the ports were joined\n", seconds);
  const auto& tracks = project.as_object().at("tracks").as_array();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i].as_object();
    EXPECT_EQ(t.at("n").as_int64(), static_cast<std::int64_t>(i + 1));
    const std::string question = "name " + std::to_string(i + 1);
    const std::string reply = ardour.ask(question);
    ASSERT_EQ(reply.rfind(question + " ", 0), 0u) << reply << "\n" << ardour.log();
    const std::string ardourName = reply.substr(question.size() + 1);
    EXPECT_TRUE(Controller::abbreviates(std::string(t.at("name").as_string()), ardourName))
        << t.at("name").as_string() << " for " << ardourName;
  }

  // Parked at the session start: Ardour writes ticks where a division would be, and that is bar 1 beat 1.
  EXPECT_TRUE(within(10, [&] {
    state = program.get("/state");
    const auto* pos = state.is_object() ? state.as_object().if_contains("pos") : nullptr;
    return pos && pos->is_number() && pos->to_number<double>() == 1.0;
  })) << json::serialize(state);

  ASSERT_EQ(ardour.ask("muted 10"), "muted 10 0");
  program.post("/track?n=10&a=mute&on=1");
  EXPECT_TRUE(within(30, [&] { return ardour.ask("muted 10") == "muted 10 1"; }))
      << json::serialize(program.get("/debug"));
  EXPECT_EQ(ardour.ask("muted 9"), "muted 9 0");
  EXPECT_EQ(ardour.ask("muted 2"), "muted 2 0");
  EXPECT_TRUE(within(10, [&] {
    project = program.get("/project");
    if (!project.is_object()) return false;
    const auto& t = project.as_object().at("tracks").as_array();
    return t.size() == 12 && t[9].as_object().at("m").as_bool();
  })) << json::serialize(project);
}

}  // namespace
}  // namespace kestrova::test
