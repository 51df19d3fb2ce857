// The whole chain as a watch drives it: HTTP requests over loopback to the real server, the controller and its
// strips, the in-memory MIDI port, and the simulated DAW with forty channels, all on simulated time.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "server/server_fixture.h"
#include "strip_world.h"
#include "strips/fit.h"

namespace kestrova::testing_server {
namespace {

class WatchStory : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen(0));
    client = std::make_unique<LoopbackClient>(loop, *server.boundPort());
    ASSERT_TRUE(client->connected());

    auto mixer = test::mixerOf(test::bandOf(40));
    mixer[0].selected = true;  // the DAW's selected track: Kick 1
    mixer[0].fader = 10000;
    mixer[0].pan = -20;
    daw.setMixer(mixer);
    daw.setOffset(14);  // wherever the user left the bank
    Project p;
    p.name = "Song";
    for (std::size_t i = 0; i < mixer.size(); ++i) {
      Project::Track t = test::ControllerRig::track(static_cast<int>(i) + 1, mixer[i].name);
      t.selected = mixer[i].selected;
      p.tracks.push_back(t);
    }
    sim.ax.standing = p;
    sim.workspace.launch(test::kLogicID);
    bringOnline();
  }

  // One request over the socket; the body of its reply.
  std::string ask(const std::string& method, const std::string& target) {
    client->send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto reply = client->reply();
    EXPECT_TRUE(reply) << target;
    return reply ? bodyOf(*reply) : std::string();
  }
  // Simulated time passes while the watch keeps asking for the state now and then.
  void wait(double seconds) {
    const int steps = static_cast<int>(seconds * 10 + 0.5);
    for (int i = 1; i <= steps; ++i) {
      loop.advance(0.1);
      client->pump(1);
      if (i % 50 == 0) ask("GET", "/state");
    }
  }
  std::vector<std::string> activity() {
    std::vector<std::string> lines;
    const auto debug = json(ask("GET", "/debug"));
    for (const auto& line : debug.at("activity").as_array()) {
      const std::string text(line.as_string());
      lines.push_back(text.substr(text.find(' ') + 1));
    }
    return lines;
  }
  std::vector<std::string> namesOnTheSurface() const {
    const StripNames names = stripNamesOf(mcu.surface.lcd);
    return {names.begin(), names.end()};
  }

  std::unique_ptr<LoopbackClient> client;
};

TEST_F(WatchStory, MuteAFarTrackThenViewAnotherRange) {
  ask("GET", "/state");  // the watch is here: the controller reads the project and walks the strips
  wait(20);
  const auto walked = activity();
  ASSERT_FALSE(walked.empty());
  std::string map = "strip map:";
  for (int n = 1; n <= 40; ++n) map += " " + std::to_string(n);
  EXPECT_EQ(walked.back(), map);
  EXPECT_EQ(daw.offset(), 0) << "the selected track is back on the strips after the walk";

  // Mute track 33: 32 channels away, so three banks and one channel step bring it onto the last strip.
  const std::size_t before = daw.presses.size();
  ask("POST", "/track?n=33&a=mute&on=1&rid=w1");
  wait(0.8);
  EXPECT_TRUE(daw.channels()[32].mute);
  EXPECT_EQ(daw.offset(), 25);
  EXPECT_EQ(mcu.surface.lights[button::mute1 + 7], 0x7F) << "its Mute light, on the last strip";
  std::vector<std::uint8_t> moves;
  for (std::size_t i = before; i < daw.presses.size(); ++i) moves.push_back(daw.presses[i].note);
  // Bank Right three times, Channel Right, Mute on strip 8.
  EXPECT_EQ(moves, (std::vector<std::uint8_t>{0x2F, 0x2F, 0x2F, 0x31, 0x17}));

  // 1.5 s later the selected track is brought back, and the state shows its fader and pan.
  wait(3);
  EXPECT_EQ(daw.offset(), 0);
  const auto state = json(ask("GET", "/state"));
  const auto& ch = state.at("ch").as_object();
  EXPECT_EQ(ch.at("n"), 1);
  EXPECT_EQ(ch.at("db"), "-5.8");
  EXPECT_EQ(ch.at("db").as_string(), Controller::dB(10000));
  EXPECT_EQ(ch.at("pan"), -20);
  EXPECT_EQ(state.at("meters").at("n").as_array().front(), 1);

  // The watch now shows tracks 17 to 24.
  ask("POST", "/view?first=17&last=24");
  wait(3);
  EXPECT_EQ(daw.offset(), 16);
  EXPECT_EQ(namesOnTheSurface(),
            (std::vector<std::string>{"Kick 2", "Snare2", "HiHat2", "Tom 2", "Bass 2", "Piano2", "Organ2", "Strngs"}));
  EXPECT_EQ(json(ask("GET", "/state")).at("meters").at("n"), (boost::json::array{17, 18, 19, 20, 21, 22, 23, 24}));

  // The activity log tells the story.
  auto lines = activity();
  const auto from = std::find(lines.begin(), lines.end(), map);
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(std::vector<std::string>(from + 1, lines.end()),
            (std::vector<std::string>{"track 33 mute on=1 offset=0 viewing=false",
                                      " \u21B3 pressed mute on strip 7 (offset 25, LCD Kick 3)"}));
}

}  // namespace
}  // namespace kestrova::testing_server
