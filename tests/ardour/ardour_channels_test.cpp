// The real program with its Ardour reader against a real headless Ardour whose session holds two VCAs and a
// foldback bus among its tracks. Ardour's Mackie surface shows the tracks in order, then the VCAs, and no foldback
// bus: /project lists the same channels, and a watch's mute on the channel after each one (in the order they were
// made, and in Ardour's own order) reaches that channel, as Ardour's own list of muted channels shows; with
// Ardour's OSC on, and with it off (the channels from the saved file alone).

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/ardour_host.h"
#include "support/real_program.h"

namespace kestrova::test {
namespace {

using Channels = std::vector<std::pair<std::string, std::string>>;

Channels channelsOf(const json::value& project) {
  Channels channels;
  if (!project.is_object()) return channels;
  for (const auto& t : project.as_object().at("tracks").as_array())
    channels.emplace_back(t.as_object().at("name").as_string(), t.as_object().at("k").as_string());
  return channels;
}

// Mutes channel n through the program and waits until Ardour's muted channels are `muted`.
::testing::AssertionResult mutes(Program& program, ArdourHost& ardour, int n, const std::string& muted) {
  program.post("/track?n=" + std::to_string(n) + "&a=mute&on=1");
  std::string answer;
  if (within(30, [&] {
        answer = ardour.ask("mutes");
        return answer == "mutes " + muted;
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "after a mute on channel " << n << " Ardour says \"" << answer
                                       << "\", not \"mutes " << muted << "\"\n"
                                       << json::serialize(program.get("/debug"));
}

// The story with Ardour's OSC on (the live list decides the tracks) or off (the saved file alone does).
void channelsLineUp(bool osc) {
  const auto before = ArdourHost::kestrovaPorts();
  Program program;
  ASSERT_TRUE(program.port()) << program.printed();
  const auto ours = ArdourHost::newKestrovaPorts(before);
  ASSERT_TRUE(ours) << program.printed();
  // Made in this order; names whose short forms on the strips tell them apart.
  ArdourHost ardour({8,
                     {"Kick", "Snare", "vca:Drums VCA", "Bass", "foldback:Mon Mix", "Keys", "Vox", "vca:Keys VCA"},
                     osc ? "mixer" : "quiet",
                     osc});
  ASSERT_EQ(ardour.start(), "");
  ASSERT_TRUE(ardour.join(*ours)) << ardour.log();
  const std::string made = ardour.ask("channels");
  ASSERT_NE(made.find("Keys VCA"), std::string::npos) << made << "\n" << ardour.log();

  const Channels surface{{"Kick", "audio"}, {"Snare", "audio"},   {"Bass", "audio"},  {"Keys", "audio"},
                         {"Vox", "audio"},  {"Drums VCA", "vca"}, {"Keys VCA", "vca"}};
  json::value project;
  ASSERT_TRUE(within(120,
                     [&] {
                       project = program.get("/project");
                       return channelsOf(project) == surface;
                     }))
      << json::serialize(project) << "\nArdour's channels: " << made << "\n"
      << json::serialize(program.get("/debug"));
  // The strips are placed: the surface is online and the short names on its strips fit the channels.
  json::value debug;
  ASSERT_TRUE(within(60, [&] {
    debug = program.get("/debug");
    if (!debug.is_object()) return false;
    const auto* offset = debug.as_object().if_contains("offset");
    return debug.as_object().at("online").as_bool() && offset && offset->is_int64() && offset->as_int64() >= 0;
  })) << json::serialize(debug);
  // With OSC on, the live list decides once Ardour is seen to hold its OSC port and answers; with it off, the
  // reader says it has no port to ask.
  std::string reader;
  EXPECT_TRUE(within(30, [&] {
    debug = program.get("/debug");
    if (!debug.is_object()) return false;
    reader = std::string(debug.as_object().at("reader").as_string());
    return reader.find(osc ? " live " : "holds no OSC port") != std::string::npos;
  })) << reader;

  ASSERT_EQ(ardour.ask("mutes"), "mutes ");
  EXPECT_TRUE(mutes(program, ardour, 3, "Bass"));                // made after the first VCA
  EXPECT_TRUE(mutes(program, ardour, 4, "Bass|Keys"));           // made after the foldback bus
  EXPECT_TRUE(mutes(program, ardour, 7, "Bass|Keys|Keys VCA"));  // after the first VCA in Ardour's order
}

TEST(ArdourChannels, VcasAndAFoldbackBusLeaveTheChannelsAfterThemWhereTheSurfaceHasThem) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  channelsLineUp(true);
}

TEST(ArdourChannels, WithOscOffTheSavedFileGivesTheSameChannels) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  channelsLineUp(false);
}

}  // namespace
}  // namespace kestrova::test
