// A whole session against the simulated DAW: stopped at bar 5, record a take, stop. The state document is
// checked key by key at each stage.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>

#include "common/json_text.h"
#include "support/controller_rig.h"

namespace kestrova {
namespace {

namespace json = boost::json;

std::set<std::string> keysOf(const json::object& o) {
  std::set<std::string> keys;
  for (const auto& kv : o) keys.insert(std::string(kv.key()));
  return keys;
}

struct Session : ::testing::Test, test::ControllerRig {
  Controller& c = controller;

  void SetUp() override {
    Project p = projectWith("Song", {"Kick", "Snare", "Bass", "Keys"});
    p.tracks[2].selected = true;
    p.tracks[2].kind = "audio";
    sim.ax.standing = p;
    daw.setChannels({"Kick", "Snare", "Bass", "Keys"});
    daw.select(2);  // Select on strip 3: the DAW's selected track is Bass
    startWithLogic();
    advance(1.5);  // the first read has come in
    daw.setPosition(5);
    advance(0.5);
  }

  // The keys every state document has, with their values in this session.
  void expectCommon(const json::object& doc, bool playing, bool recording, int takes) {
    EXPECT_EQ(doc.at("v"), 4);
    EXPECT_EQ(doc.at("pv"), c.projectVersion);
    EXPECT_EQ(doc.at("daw"), "logic");
    EXPECT_EQ(doc.at("dawName"), "Logic Pro");
    EXPECT_EQ(doc.at("online"), true);
    EXPECT_EQ(doc.at("playing"), playing);
    EXPECT_EQ(doc.at("recording"), recording);
    for (const char* off : {"cycle", "click", "punch", "replace", "dirty", "access", "locked"})
      EXPECT_EQ(doc.at(off), false) << off;
    EXPECT_EQ(doc.at("takes"), takes);
    EXPECT_EQ(doc.at("tempo"), 120.0);
    EXPECT_EQ(doc.at("sig"), "4/4");
    EXPECT_EQ(doc.at("key"), "");
    EXPECT_EQ(doc.at("at"), loop.wallNow());
    EXPECT_EQ(doc.at("ip"), "");
  }

  void expectChannel(const json::object& doc) {
    ASSERT_TRUE(doc.contains("ch"));
    const json::object& ch = doc.at("ch").as_object();
    EXPECT_EQ(keysOf(ch), (std::set<std::string>{"n", "name", "mute", "solo", "rec", "input", "kind", "auto", "vol",
                                                 "db", "meter", "pan"}));
    EXPECT_EQ(ch.at("pan"), 0);  // learned from the DAW's pan cell under the selected strip
    EXPECT_EQ(ch.at("n"), 3);
    EXPECT_EQ(ch.at("name"), "Bass");
    EXPECT_EQ(ch.at("kind"), "audio");
    EXPECT_EQ(ch.at("auto"), "off");
    for (const char* off : {"mute", "solo", "rec", "input"}) EXPECT_EQ(ch.at(off), false) << off;
  }
};

TEST_F(Session, StateDocumentThroughATake) {
  // Stopped at bar 5.
  json::object doc = c.snapshot(4);
  expectCommon(doc, false, false, 0);
  EXPECT_EQ(doc.at("bar"), 5);
  EXPECT_EQ(doc.at("beat"), 1);
  EXPECT_EQ(doc.at("pos"), 5.0);
  EXPECT_FALSE(doc.contains("takeBar"));
  expectChannel(doc);
  EXPECT_EQ(doc.at("ch").at("vol"), 0.0);
  EXPECT_EQ(doc.at("ch").at("db"), "-\u221E");
  EXPECT_EQ(doc.at("ch").at("meter"), 0.0);
  EXPECT_EQ(doc.at("meters"), (json::object{{"o", 0},
                                            {"m", json::array{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
                                            {"n", json::array{1, 2, 3, 4, 0, 0, 0, 0}}}));
  EXPECT_FALSE(doc.contains("busy"));
  EXPECT_FALSE(doc.contains("alert"));
  const std::string stoppedSignature = c.signature();

  // Record: the DAW starts recording from bar 5; a second later the take is under way.
  c.run("record");
  advance(0.1);
  daw.setLight(0x0A, 0x7F);  // the DAW solos Bass meanwhile
  daw.meter(2, 12);
  advance(1.0);
  doc = c.snapshot(4);
  expectCommon(doc, true, true, 1);
  EXPECT_EQ(doc.at("takeBar"), 5);
  EXPECT_EQ(doc.at("bar"), 5);  // playing: never rounded up to the next bar line
  EXPECT_EQ(doc.at("beat"), 3);
  EXPECT_NEAR(doc.at("pos").as_double(), 5.5, 0.03);
  expectChannel(doc);
  EXPECT_NEAR(doc.at("ch").at("meter").as_double(), 0.44, 0.06);  // 1 s after a full reading
  const json::array& m = doc.at("meters").at("m").as_array();
  EXPECT_EQ(m[2], doc.at("ch").at("meter"));
  EXPECT_EQ(m[0], 0.0);
  EXPECT_NE(c.signature(), stoppedSignature);

  // Stop a little before bar 7: parked, the display counts as the next bar line.
  advance(2.83);
  c.run("stop");
  advance(0.5);
  doc = c.snapshot(4);
  expectCommon(doc, false, false, 1);
  EXPECT_EQ(doc.at("takeBar"), 5);
  EXPECT_EQ(daw.bar(), 6);
  EXPECT_EQ(doc.at("bar"), 7);
  EXPECT_EQ(doc.at("beat"), 1);
  EXPECT_GT(doc.at("pos").as_double(), 6.875);
  EXPECT_LT(doc.at("pos").as_double(), 7.0);
  expectChannel(doc);
  EXPECT_EQ(doc.at("ch").at("meter"), 0.0);  // the meter has fallen back
  EXPECT_EQ(doc.at("meters").at("n"), (json::array{1, 2, 3, 4, 0, 0, 0, 0}));

  // The project document shows the DAW's solo on Bass (read from the strip's light).
  const json::array tracks = c.projectSnapshot().at("tracks").as_array();
  EXPECT_EQ(tracks[2].at("s"), true);
  EXPECT_EQ(tracks[0].at("s"), false);
  EXPECT_NE(jsonCompact(doc), "{}");
}

}  // namespace
}  // namespace kestrova
