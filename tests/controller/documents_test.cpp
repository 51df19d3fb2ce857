/*
 * Checks the JSON documents and the change signature that the controller builds from its own
 * fields, the surface's lights, faders, LCD and time display, and the simulated services. A test
 * sets controller fields directly or sends MIDI bytes through the fixture's helpers, then asks for
 * a document or the signature and compares it. Time comes from the simulated loop, so meter decay
 * and lapsing hints give the same numbers in each run. State carries over between calls within a
 * test: a strip offset that fitted and mutes read from the strips are remembered, so the order of
 * steps matters. The activity log test at the end uses no controller, but changes the time zone of
 * the whole process while it runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "controller/controller.h"
#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "strips/activity.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

namespace json = boost::json;

// The names ending in 0 are the notes of the leftmost strip; adding a strip index from 0 to 7
// gives the other strips. Select on strip 2 is 0x18 + 2 = 0x1A.
constexpr std::uint8_t kPlay = 0x5E, kRecord = 0x5F, kSelect0 = 0x18, kSolo0 = 0x08, kMute0 = 0x10;

// Tests compare the whole key set, so an extra key fails just as a missing one does.
std::set<std::string> keysOf(const json::object& o) {
  std::set<std::string> keys;
  for (const auto& kv : o) keys.insert(std::string(kv.key()));
  return keys;
}

// The fields are filled by position, so a change in the order of Project::Track's members must be
// carried over here. With buttons false the track is headerless, and its mute is then taken from
// the strip's light.
Project::Track track(int n, std::string name, bool buttons = true) {
  return Project::Track{n, std::move(name), false, false, false, false, false, "", "", buttons};
}

// A controller over a real surface fed with raw MIDI, without the DAW on the other side.
struct Documents : ::testing::Test {
  // The order of these members matters: the surface, the services and the controller are each
  // built from members above them, and C++ constructs in declaration order and destroys in
  // reverse.
  SimLoop loop;
  MemoryMidiPort port;
  MCU mcu{loop, port};
  SimServices sim{loop};
  Controller c{sim.services(loop, mcu)};

  // Tests read a document straight after a light, fader or LCD message without advancing the loop.
  // Receiving MIDI also makes the surface count as online.
  void midi(std::vector<std::uint8_t> bytes) { mcu.receive(bytes); }
  // 0x7F is lit, 0x01 is the dim state and 0 is off. The tests tell the dim state from lit for
  // Mute, while a Select light at 1 still marks its strip.
  void light(std::uint8_t note, std::uint8_t value = 0x7F) { midi({0x90, note, value}); }
  // Ten characters, leftmost first, as the DAW would write them; settles before returning.
  void showTime(const std::string& text) {
    // F0 and F7 frame the SysEx message. The text must have at least ten characters, because the
    // loop below indexes positions 9 down to 0 without checking the length.
    std::vector<std::uint8_t> m{0xF0, 0x00, 0x00, 0x66, 0x14, 0x10};
    // The digits travel rightmost first, so the text is walked backwards.
    for (int i = 9; i >= 0; --i) {
      const char ch = text[static_cast<std::size_t>(i)];
      // Capital letters are sent as 1 to 26, so 'A' (0x41) becomes 0x01; digits, spaces and
      // punctuation keep their ASCII codes.
      m.push_back(static_cast<std::uint8_t>(ch >= 'A' && ch <= 'Z' ? ch - 0x40 : ch));
    }
    m.push_back(0xF7);
    midi(m);
    loop.advance(0.02);
  }
  // Positions 0 to 55 are the upper line and 56 to 111 the lower one, each split into eight cells
  // of 7. Strip 2's lower cell therefore starts at 56 + 14 = 70. The text must be plain ASCII,
  // since MIDI data bytes carry 7 bits.
  void writeLCD(int position, const std::string& text) {
    std::vector<std::uint8_t> m{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, static_cast<std::uint8_t>(position)};
    m.insert(m.end(), text.begin(), text.end());
    m.push_back(0xF7);
    midi(m);
  }
  // Eight names in 7-character cells on the upper line.
  void showStrips(const std::vector<std::string>& names) {
    std::string line;
    for (std::size_t i = 0; i < 8; ++i) {
      std::string cell = i < names.size() ? names[i] : "";
      // resize both pads and cuts, so each cell is exactly 7 wide and a long name cannot push the
      // next ones out of place. Strips without a name become blank and wipe what was there before.
      cell.resize(7, ' ');
      line += cell;
    }
    writeLCD(0, line);
  }
  // A 14-bit value from 0 to 16383, low 7 bits first. 9000 is 70 * 128 + 40, so fader 8 sends E8
  // 28 46, the bytes the debug document test expects.
  void fader(int index, int value) {
    midi({static_cast<std::uint8_t>(0xE0 + index), static_cast<std::uint8_t>(value & 0x7F),
          static_cast<std::uint8_t>(value >> 7)});
  }
  // Strip and level share one byte, the strip in the upper four bits: strip 2 at level 12 is 2 *
  // 16 + 12 = 0x2C. A level above 15 would spill into the strip number.
  void meter(int strip, int level) { midi({0xD0, static_cast<std::uint8_t>(strip * 16 + level)}); }

  // The project's tracks and the LCD names are set together, because the strip offset is found by
  // matching one against the other; here strip 0 shows track 1, which is offset 0.
  void fiveTracks() {
    c.project.tracks = {track(1, "Kick"), track(2, "Snare"), track(3, "Bass"), track(4, "Keys"), track(5, "Vox")};
    showStrips({"Kick", "Snare", "Bass", "Keys", "Vox"});
  }
};

// Optional keys such as bar, takeBar, busy, alert, ch and meters must be absent, not null or
// empty, when there is nothing to report.
TEST_F(Documents, StateKeysWithNothingRunning) {
  const json::object doc = c.snapshot(7);
  EXPECT_EQ(keysOf(doc), (std::set<std::string>{"v",     "pv",    "daw",    "dawName", "online", "playing", "recording",
                                                "cycle", "click", "punch",  "replace", "dirty",  "takes",   "tempo",
                                                "sig",   "key",   "access", "locked",  "at",     "ip"}));
  EXPECT_EQ(doc.at("v"), 7);
  EXPECT_EQ(doc.at("pv"), 1);
  EXPECT_EQ(doc.at("daw"), "");
  EXPECT_EQ(doc.at("dawName"), "");
  EXPECT_EQ(doc.at("online"), false);
  EXPECT_EQ(doc.at("tempo"), 120.0);
  // Boost.JSON keeps integers and doubles as separate kinds, so a whole tempo must still be stored
  // as a double.
  EXPECT_TRUE(doc.at("tempo").is_double());
  EXPECT_EQ(doc.at("sig"), "4/4");
  EXPECT_EQ(doc.at("at"), loop.wallNow());
  EXPECT_EQ(doc.at("ip"), "");
  // The signature opens with the DAW, "-" when there is none, and then the online flag.
  EXPECT_EQ(c.signature().substr(0, 4), "-|0|");
}

// The transport flags come from the surface's lights, access and locked from the services, and the
// rest from the controller's fields. No line sets online: the first light message does that.
TEST_F(Documents, StateSourcesOfEachFlag) {
  c.daw = Controller::DAW::live;
  sim.trust.trusted = true;
  sim.screenLock.locked = true;
  c.localIP = [] { return std::string("192.168.1.20"); };
  c.busy = "retake";
  c.takes = 3;
  c.takeStart = SongPos{5, 1, 1, 1};
  c.project.key = "C major";
  c.project.tempo = 98.5;
  for (std::uint8_t note : {0x5E, 0x5F, 0x56, 0x59, 0x57, 0x58, 0x50}) light(note);
  const json::object doc = c.snapshot(1);
  const std::pair<const char*, json::value> want[] = {
      {"daw", "live"},     {"dawName", "Ableton Live"},
      {"online", true},    {"playing", true},
      {"recording", true}, {"cycle", true},
      {"click", true},     {"punch", true},
      {"replace", true},   {"dirty", true},
      {"takes", 3},        {"tempo", 98.5},
      {"key", "C major"},  {"access", true},
      {"locked", true},    {"ip", "192.168.1.20"},
      {"takeBar", 5},      {"busy", "retake"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(doc.at(key), value) << key;
  // Record alone is not recording.
  light(kPlay, 0);
  // The Record light is still on here; only Play went dark, and recording needs both.
  EXPECT_EQ(c.snapshot(1).at("recording"), false);
}

// In 4/4 a position is bar + (beat - 1) / 4 + (division - 1) / 16, plus the ticks, rounded to
// three places. Bar 8, beat 4, division 4 gives 8 + 0.75 + 0.1875 = 8.938. When stopped that close
// to the line, bar and beat read 9 and 1, but at division 2 (8.813) they stay 8 and 4. Pos itself
// is never rounded up to the line.
TEST_F(Documents, PositionKeys) {
  struct Case {
    const char* time;
    bool playing;
    std::optional<int> bar, beat;
    double pos;
    const char* sigField;
  };
  const Case cases[] = {
      {"  8 4 4  1", false, 9, 1, 8.938, "8.4"},
      {"  8 4 4  1", true, 8, 4, 8.938, "8.4"},
      {"  8 4 2  1", false, 8, 4, 8.813, "8.4"},
      {" 12 1 3100", false, 12, 1, 12.151, "12.1"},
      {" 1:02:03.0", false, std::nullopt, std::nullopt, 0, " 1:02:03.0"},
  };
  for (const auto& k : cases) {
    light(kPlay, k.playing ? 0x7F : 0);
    showTime(k.time);
    const json::object doc = c.snapshot(1);
    if (k.bar) {
      EXPECT_EQ(doc.at("bar"), *k.bar) << k.time;
      EXPECT_EQ(doc.at("beat"), *k.beat) << k.time;
      EXPECT_EQ(doc.at("pos"), k.pos) << k.time;
    } else {
      // A clock time is not a bar position, so all three keys are left out together.
      EXPECT_FALSE(doc.contains("bar") || doc.contains("beat") || doc.contains("pos")) << k.time;
    }
    // The signature holds bar and beat as displayed, so it says 8.4 even where the document says
    // bar 9. A display that does not parse goes in as raw text and so still shows up as a change.
    const std::string sig = c.signature();
    EXPECT_NE(sig.find(std::string("|") + k.sigField + "|"), std::string::npos) << sig;
  }
}

TEST_F(Documents, TempoSignatureAndPositionAreThoseWhereTheDisplayStands) {
  // 4/4 at 120, a ramp to 180 over bars 3 and 4, then 6/8 at 90 from bar 5 (as an Ardour session gives them).
  Project p;
  // Each entry gives a bar, the tempo there, the tempo it runs to and the time signature, and
  // holds until the next entry. Bar 4 is one of the two bars from 3 to 5, so the ramp stands at
  // 120 + 60 / 2 = 150.
  p.changes = {{1, 120, 120, "4/4"}, {3, 120, 180, "4/4"}, {5, 90, 90, "6/8"}};
  c.setProject(p);
  struct Case {
    const char* time;
    double pos, tempo;
    const char* sig;
  };
  const Case cases[] = {
      {"  2 1 1  1", 2.0, 120, "4/4"},
      {"  4 1 1  1", 4.0, 150, "4/4"},  // halfway through the ramp
      {"  5 4 1  1", 5.5, 90, "6/8"},   // beat 4 of six is half the bar, not three quarters of it
  };
  for (const auto& k : cases) {
    showTime(k.time);
    const json::object doc = c.snapshot(1);
    // The bar is divided by the signature in force at that bar: in 6/8, beat 4 is (4 - 1) / 6 =
    // 0.5, so the position is 5.5.
    EXPECT_EQ(doc.at("pos"), k.pos) << k.time;
    EXPECT_EQ(doc.at("tempo"), k.tempo) << k.time;
    EXPECT_EQ(doc.at("sig"), k.sig) << k.time;
  }
}

// The word ALERT on the time display turns the LCD text into the alert; the blanks that fill the
// rest of the line are trimmed away.
TEST_F(Documents, AlertFromTheTimeDisplay) {
  showTime("  ALERT   ");
  writeLCD(0, "Save changes?");
  const json::object doc = c.snapshot(1);
  EXPECT_EQ(doc.at("alert"), "Save changes?");
  EXPECT_NE(c.signature().find("|Save changes?|"), std::string::npos);
}

TEST_F(Documents, ChannelOnlyForASelectedTrack) {
  fiveTracks();
  EXPECT_FALSE(c.snapshot(1).contains("ch"));

  // Selected in the project, but the lit Select light is another strip.
  c.project.tracks[1].selected = true;
  c.project.tracks[1].kind = "audio";
  // A pan is known for the track, yet it must not appear: the lit Select light is strip 3, which
  // is Keys, so nothing ties Snare to the selected strip.
  c.panOf[2] = -12;
  light(kSelect0 + 3);
  json::object doc = c.snapshot(1);
  ASSERT_TRUE(doc.contains("ch"));
  const json::object& ch = doc.at("ch").as_object();
  // vol, db, meter and pan are missing because they are reported only when the selected track is
  // the one on the selected strip.
  EXPECT_EQ(keysOf(ch), (std::set<std::string>{"n", "name", "mute", "solo", "rec", "input", "kind", "auto"}));
  EXPECT_EQ(ch.at("n"), 2);
  EXPECT_EQ(ch.at("name"), "Snare");
  EXPECT_EQ(ch.at("kind"), "audio");
  EXPECT_EQ(ch.at("auto"), "off");
}

TEST_F(Documents, ChannelOnItsStrip) {
  fiveTracks();
  c.project.tracks[2].selected = true;  // Bass, on strip 2
  light(kSelect0 + 2);
  fader(2, 16383);
  meter(2, 12);
  // A full meter falls to zero in 1.8 s, so after 0.9 s it stands at half.
  loop.advance(0.9);
  light(0x4E);  // Latch

  // The object is copied out, because the snapshot it belongs to is a temporary that ends with
  // this statement.
  json::object ch = c.snapshot(1).at("ch").as_object();
  EXPECT_EQ(ch.at("vol"), 1.0);
  EXPECT_EQ(ch.at("db"), "+6.0");
  EXPECT_EQ(ch.at("meter"), 0.5);
  EXPECT_EQ(ch.at("auto"), "latch");
  EXPECT_FALSE(ch.contains("pan"));  // nothing learned yet

  // Pans are stored by track number, here 3, while faders, lights and touching go by strip index,
  // here 2.
  c.panOf[3] = 12;
  fader(2, 0);
  ch = c.snapshot(1).at("ch").as_object();
  EXPECT_EQ(ch.at("pan"), 12);
  EXPECT_EQ(ch.at("vol"), 0.0);
  EXPECT_EQ(ch.at("db"), "-\u221E");

  // While we hold the fader, the level text comes from the LCD.
  writeLCD(56 + 14, "  -oo dB      ");
  mcu.touching = 2;
  EXPECT_EQ(c.snapshot(1).at("ch").at("db"), "-\u221E");
  // The fader still stands at 0 from before, so -3.5 can only have come from the LCD cell.
  writeLCD(56 + 14, " -3.5dB       ");
  EXPECT_EQ(c.snapshot(1).at("ch").at("db"), "-3.5");
  // Without "dB" in the cells, the fader position speaks.
  writeLCD(56 + 14, "   Pan        ");
  EXPECT_EQ(c.snapshot(1).at("ch").at("db"), "-\u221E");
  mcu.touching.reset();
  // Once the fader is released the LCD no longer counts: it still says -oo dB, but position 12458
  // gives +0.0.
  writeLCD(56 + 14, "  -oo dB      ");
  fader(2, 12458);
  EXPECT_EQ(c.snapshot(1).at("ch").at("db"), "+0.0");
}

// Strip 7's cell starts at 56 + 49 = 105 and ends at 111, the last character of the display, so
// there is nothing to its right to read.
TEST_F(Documents, ChannelOnTheLastStripReadsOnlyItsOwnCell) {
  c.project.tracks = {track(1, "A"), track(2, "B"), track(3, "C"), track(4, "D"),
                      track(5, "E"), track(6, "F"), track(7, "G"), track(8, "H")};
  c.project.tracks[7].selected = true;
  showStrips({"A", "B", "C", "D", "E", "F", "G", "H"});
  light(kSelect0 + 7);
  mcu.touching = 7;
  writeLCD(56 + 49, "+1.2dB");
  EXPECT_EQ(c.snapshot(1).at("ch").at("db"), "+1.2");
}

TEST_F(Documents, Meters) {
  // The first meter message is 0.9 + 1.1 = 2.0 s old at the snapshot and the second 1.1 s, which
  // puts one past the 1.8 s fall and the other within it.
  fiveTracks();
  meter(0, 12);
  loop.advance(0.9);
  meter(1, 12);
  loop.advance(1.1);
  const json::object doc = c.snapshot(1);
  ASSERT_TRUE(doc.contains("meters"));
  const json::object& m = doc.at("meters").as_object();
  EXPECT_EQ(keysOf(m), (std::set<std::string>{"o", "m", "n"}));
  EXPECT_EQ(m.at("o"), 0);
  // 2 s old: gone; 1.1 s old: 12 - 12 * 1.1 / 1.8 = 4.67 of 12.
  EXPECT_EQ(m.at("m"), (json::array{0.0, 0.39, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  // The track number under each strip, with 0 for a strip that has none.
  EXPECT_EQ(m.at("n"), (json::array{1, 2, 3, 4, 5, 0, 0, 0}));

  meter(4, 12);
  loop.advance(0.9);
  EXPECT_EQ(c.meters()->at("m").as_array()[4], 0.5);

  // In marker mode the meters are left out altogether, even though the strips still have levels.
  c.markerMode = true;
  EXPECT_FALSE(c.snapshot(1).contains("meters"));
}

TEST_F(Documents, MetersFollowTheLastOffsetWhenTheStripsStopFitting) {
  fiveTracks();
  // This call is needed as a step and not only as a check: a strict fit is remembered, and the
  // meters below fall back on it.
  ASSERT_EQ(c.strictOffset(), 0);
  showStrips({"Nothing", "Fits"});
  EXPECT_EQ(c.strictOffset(), std::nullopt);
  EXPECT_EQ(c.meters()->at("o"), 0);
}

// Without a fit now or earlier there is no telling which tracks the strips show, so the key is
// left out.
TEST_F(Documents, NoMetersWithoutAnyOffset) {
  c.project.tracks = {track(1, "Kick")};
  showStrips({"Nope"});
  EXPECT_FALSE(c.snapshot(1).contains("meters"));
}

TEST_F(Documents, ProjectDocument) {
  c.project.name = "Song";
  c.project.end = 65;
  c.project.cycleStart = 5;
  c.project.cycleEnd = 9;
  c.project.tracks = {track(1, "Kick"), track(2, "Folder"), track(3, "Bass")};
  c.project.tracks[0].kind = "drummer";
  c.project.tracks[0].color = "3FA2D8";
  c.project.regions = {Project::Region{1, 1, 5.5, "Beat", "drummer", true, "3FA2D8"}};
  c.markers = {{"Verse", 9}};
  // The map lists the numbers of the tracks that have a strip. Track 2 is not among them, so its x
  // becomes true.
  c.strips.fitting.stripMap = std::vector<int>{1, 3};

  const json::object doc = c.projectSnapshot();
  EXPECT_EQ(keysOf(doc),
            (std::set<std::string>{"pv", "name", "end", "cycleStart", "cycleEnd", "tracks", "regions", "markers"}));
  EXPECT_EQ(doc.at("name"), "Song");
  EXPECT_EQ(doc.at("end"), 65.0);
  EXPECT_EQ(doc.at("cycleStart"), 5.0);
  EXPECT_EQ(doc.at("cycleEnd"), 9.0);
  const json::array& tracks = doc.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0], (json::object{{"n", 1},
                                     {"name", "Kick"},
                                     {"m", false},
                                     {"s", false},
                                     {"r", false},
                                     {"i", false},
                                     {"sel", false},
                                     {"k", "drummer"},
                                     {"c", "3FA2D8"},
                                     {"x", false}}));
  EXPECT_EQ(tracks[1].at("x"), true);  // not in the strip map
  EXPECT_EQ(tracks[2].at("x"), false);
  EXPECT_EQ(doc.at("regions"),
            (json::array{json::object{
                {"t", 1}, {"s", 1.0}, {"e", 5.5}, {"n", "Beat"}, {"k", "drummer"}, {"m", true}, {"c", "3FA2D8"}}}));
  EXPECT_EQ(doc.at("markers"), (json::array{json::object{{"name", "Verse"}, {"bar", 9.0}}}));

  c.strips.fitting.stripMap.reset();
  EXPECT_EQ(c.projectSnapshot().at("tracks").as_array()[1].at("x"), false);  // no map: nobody is left out
}

// While the surface is online its lights decide solo for the tracks on the strips. Mute comes from
// the lights only for a headerless track, here Pad, since the project read supplies it for the
// others.
TEST_F(Documents, LiveTracksTakeSoloAndHeaderlessMuteFromTheStrips) {
  c.project.tracks = {track(1, "Kick"), track(2, "Snare"), track(3, "Bass"), track(4, "Pad", false)};
  c.project.tracks[0].solo = true;  // the read is older than the light
  showStrips({"Kick", "Snare", "Bass", "Pad"});
  light(kSolo0 + 1);
  light(kMute0 + 3);
  light(kMute0 + 2, 0x01);  // dimmed: not a mute of its own

  // The lambda returns the array by value, so it outlives the temporary document. Each call also
  // lets the controller record what the strips say, which the offline check below depends on.
  auto tracksNow = [&] { return c.projectSnapshot().at("tracks").as_array(); };
  json::array t = tracksNow();
  EXPECT_EQ(t[0].at("s"), false);
  EXPECT_EQ(t[1].at("s"), true);
  EXPECT_EQ(t[3].at("m"), true);
  EXPECT_EQ(t[2].at("m"), false);

  // What the strips said stays known after the surface goes away.
  mcu.online = false;
  t = tracksNow();
  EXPECT_EQ(t[3].at("m"), true);
  EXPECT_EQ(t[0].at("s"), true);  // offline: the read's own value

  // A dim Mute light on a headerless track is not muted.
  mcu.online = true;
  light(kMute0 + 3, 0x01);
  EXPECT_EQ(tracksNow()[3].at("m"), false);
}

TEST_F(Documents, LiveTracksLeaveTheReadAloneDuringAWalk) {
  c.project.tracks = {track(1, "Kick"), track(2, "Pad", false)};
  showStrips({"Kick", "Pad"});
  light(kSolo0);
  light(kMute0 + 1);
  // While the mapper is walking the strips, their lights are not applied to the tracks. Both
  // lights are lit here, yet both flags stay false.
  c.strips.mapper.mapping = true;
  json::array t = c.projectSnapshot().at("tracks").as_array();
  EXPECT_EQ(t[0].at("s"), false);
  EXPECT_EQ(t[1].at("m"), false);  // nothing recorded yet
}

TEST_F(Documents, DebugDocument) {
  const std::set<std::string> surfaceKeys{"online", "time",     "lit",    "lcd1",    "lcd2",     "heard",
                                          "recent", "activity", "faders", "offset",  "stripMap", "mapping",
                                          "strip",  "lite",     "tracks", "regions", "agent"};
  json::object before = c.debugSurface();
  EXPECT_EQ(keysOf(before), surfaceKeys);
  // -1 stands for nothing heard yet, and it is an integer; once MIDI has come in, the value is the
  // seconds since the last message, 0.5 further down.
  EXPECT_EQ(before.at("heard"), -1);
  EXPECT_TRUE(before.at("heard").is_int64());
  EXPECT_EQ(before.at("offset"), -1);
  EXPECT_EQ(before.at("strip"), -1);
  EXPECT_EQ(before.at("lit"), json::array{});
  EXPECT_EQ(before.at("stripMap"), json::array{});

  sim.ax.duration = 0.25;
  sim.ax.phaseList = {"tree 0.1", "regions 0.15"};
  // The read takes 0.25 s of loop time, so it is complete after the 0.3 s advance. Only then do
  // axRead and axPhases join the keys.
  sim.ax.read([](std::optional<Project>) {});
  loop.advance(0.3);

  fiveTracks();
  c.project.regions.resize(2);
  c.strips.fitting.stripMap = std::vector<int>{1, 2, 3, 4, 5};
  c.lastAgent = [] { return std::string("Kestrova/1.0 watchOS"); };
  light(kPlay);
  // Value 1 instead of 127 shows that any nonzero Select light names the strip, and that the lit
  // list gives the value itself.
  light(kSelect0 + 1, 1);
  fader(8, 9000);
  c.note("strip map: 1 2 3 4 5");
  loop.advance(0.5);

  const json::object doc = c.debug();
  std::set<std::string> all = surfaceKeys;
  all.insert({"axRead", "axPhases"});
  EXPECT_EQ(keysOf(doc), all);
  EXPECT_EQ(doc.at("axRead"), 0.25);
  EXPECT_EQ(doc.at("axPhases"), (json::array{"tree 0.1", "regions 0.15"}));
  EXPECT_EQ(doc.at("online"), true);
  // Each entry is the note in hex and its value in decimal, in note order rather than the order
  // they were lit.
  EXPECT_EQ(doc.at("lit"), (json::array{"19=1", "5E=127"}));
  EXPECT_EQ(std::string(doc.at("lcd1").as_string()).substr(0, 14), "Kick   Snare  ");
  EXPECT_EQ(std::string(doc.at("lcd2").as_string()), std::string(56, ' '));
  EXPECT_EQ(doc.at("heard"), 0.5);
  EXPECT_EQ(doc.at("recent").as_array().back(), "E8 28 46");
  ASSERT_EQ(doc.at("activity").as_array().size(), 1u);
  EXPECT_THAT(std::string(doc.at("activity").as_array()[0].as_string()), ::testing::EndsWith(" strip map: 1 2 3 4 5"));
  // Nine faders: the eight strips and, at index 8, the one moved above.
  EXPECT_EQ(doc.at("faders"), (json::array{0, 0, 0, 0, 0, 0, 0, 0, 9000}));
  EXPECT_EQ(doc.at("offset"), 0);
  EXPECT_EQ(doc.at("stripMap"), (json::array{1, 2, 3, 4, 5}));
  EXPECT_EQ(doc.at("strip"), 1);
  EXPECT_EQ(doc.at("lite"), false);
  EXPECT_EQ(doc.at("tracks"), 5);
  EXPECT_EQ(doc.at("regions"), 2);
  EXPECT_EQ(doc.at("agent"), "Kestrova/1.0 watchOS");
  EXPECT_NE(jsonPrettySorted(doc), "");
}

TEST_F(Documents, LcdTextIsRepairedUtf8) {
  // MIDI cannot carry such bytes, but the text must survive whatever the LCD holds.
  const std::string cut = "Caf\xC3";
  std::copy(cut.begin(), cut.end(), mcu.surface.lcd.begin());
  EXPECT_EQ(std::string(c.debugSurface().at("lcd1").as_string()).substr(0, 6), "Caf\xEF\xBF\xBD");
  EXPECT_NE(jsonCompact(c.debugSurface()), "{}");
}

// Every signature field changes the signature, and the values it leaves out do not.
TEST_F(Documents, SignatureChangesExactlyWithItsFields) {
  // Bass is selected both in the project and by its strip's light, so its level and pan are part
  // of the signature and the channel cases below have something to change.
  fiveTracks();
  c.daw = Controller::DAW::logic;
  c.project.tracks[2].selected = true;
  light(kSelect0 + 2);
  showTime("  5 1 1  1");
  fader(2, 8000);

  struct Case {
    const char* what;
    std::function<void()> change;
    bool changes;
  };
  // The cases run in order on one controller and build on each other: Record counts because Play
  // was lit just before, and "alert gone" needs the alert. Moving or removing a case can alter
  // what a later one proves.
  const std::vector<Case> cases = {
      {"daw", [&] { c.daw = Controller::DAW::live; }, true},
      {"daw gone", [&] { c.daw.reset(); }, true},
      {"online", [&] { mcu.online = false; }, true},
      {"play", [&] { light(kPlay); }, true},
      {"record", [&] { light(kRecord); }, true},  // Play still lit from the last case
      {"cycle", [&] { light(0x56); }, true},
      {"click", [&] { light(0x59); }, true},
      {"drop", [&] { light(0x57); }, true},
      {"replace", [&] { light(0x58); }, true},
      {"save", [&] { light(0x50); }, true},
      {"beat", [&] { showTime("  5 2 1  1"); }, true},
      {"bar", [&] { showTime("  6 2 1  1"); }, true},
      {"unparsed display", [&] { showTime(" 1:02:03.0"); }, true},
      {"takes", [&] { ++c.takes; }, true},
      {"busy", [&] { c.busy = "markers"; }, true},
      {"access", [&] { sim.trust.trusted = true; }, true},
      {"locked", [&] { sim.screenLock.locked = true; }, true},
      {"alert", [&] { showTime("  ALERT   "); }, true},
      {"alert gone", [&] { showTime("  6 2 1  1"); }, true},
      {"tempo", [&] { c.project.tempo = 120.5; }, true},
      {"sig", [&] { c.project.sig = "6/8"; }, true},
      {"key", [&] { c.project.key = "A minor"; }, true},
      {"project version", [&] { ++c.projectVersion; }, true},
      {"channel name", [&] { c.project.tracks[2].name = "Bass 2"; }, true},
      {"channel mute", [&] { c.project.tracks[2].mute = true; }, true},
      {"channel solo", [&] { c.project.tracks[2].solo = true; }, true},
      {"channel rec", [&] { c.project.tracks[2].rec = true; }, true},
      {"channel input", [&] { c.project.tracks[2].input = true; }, true},
      {"channel automation", [&] { light(0x4D); }, true},
      {"channel level", [&] { fader(2, 12458); }, true},
      {"channel pan learned", [&] { c.panOf[3] = 0; }, true},
      {"channel pan", [&] { c.panOf[3] = 5; }, true},
      {"other track selected",
       [&] {
         c.project.tracks[2].selected = false;
         c.project.tracks[0].selected = true;
       },
       true},
      {"no track selected", [&] { c.project.tracks[0].selected = false; }, true},
      // Left out on purpose: they reach the watch with the next real change.
      {"division and tick", [&] { showTime("  6 2 3 10"); }, false},
      {"wall clock", [&] { loop.advance(5); }, false},
      {"meter", [&] { meter(1, 9); }, false},
      {"take bar",
       [&] {
         c.takeStart = SongPos{3, 1, 1, 1};
       },
       false},
      {"track kind", [&] { c.project.tracks[2].kind = "midi"; }, false},
      {"regions", [&] { c.project.regions.push_back({}); }, false},
      {"ip", [&] { c.localIP = [] { return std::string("10.0.0.2"); }; }, false},
  };
  for (const auto& k : cases) {
    // The signature is taken anew for each case, so only this case's change is measured and not
    // what earlier ones left behind.
    const std::string before = c.signature();
    k.change();
    const std::string after = c.signature();
    if (k.changes)
      EXPECT_NE(before, after) << k.what;
    else
      EXPECT_EQ(before, after) << k.what;
    EXPECT_EQ(after, c.signature()) << k.what << ": reading the signature changed it";
  }
}

TEST_F(Documents, SignatureFieldsInOrder) {
  c.daw = Controller::DAW::logic;
  showTime(" 12 3 1  1");
  light(kPlay);
  c.takes = 2;
  c.project.key = "C";
  // Unset flags leave empty fields instead of dropping out, so the others keep their places: six
  // empty ones between p and 12.3, and four between the take count 2 and the tempo. The line ends
  // with the project version because no track is selected and so no channel fields follow.
  EXPECT_EQ(c.signature(), "logic|1|p|||||||12.3|2|||||120|4/4|C|1");
}

// The controller feeds fitting from its own state: the LCD, the Select lights, the selected track, the
// expectation of the last bank move and the last offset that fitted.
TEST_F(Documents, StripOffsetUsesTheControllersHints) {
  for (int n = 1; n <= 20; ++n) c.project.tracks.push_back(track(n, "Audio " + std::to_string(n)));
  showStrips({"Audio 1", "Audio 2", "Audio 3", "Audio 4", "Audio 5", "Audio 6", "Audio 7", "Audio 8"});
  EXPECT_EQ(c.strictOffset(), std::nullopt);  // 0 and 10 both fit
  EXPECT_EQ(c.stripOffset(), std::nullopt);

  // The expected offset of 10 settles the tie and holds for 3 s of loop time. The offset it
  // settles on is also stored as the last one, which answers after the hint has lapsed.
  c.strips.fitting.expectedOffset = ExpectedOffset{10, loop.now() + 3};
  EXPECT_EQ(c.strictOffset(), 10);
  EXPECT_EQ(c.strips.fitting.lastOffset, 10);
  loop.advance(3.5);  // the expectation has lapsed; memory keeps the answer
  EXPECT_EQ(c.strictOffset(), 10);

  // Track 3 is selected and strip 2 has the lit Select light, so strip 0 must be track 1. This
  // outweighs the remembered offset of 10.
  c.project.tracks[2].selected = true;
  light(kSelect0 + 2);
  EXPECT_EQ(c.strictOffset(), 0);
  // Positions count from 0, so without a map track n is at n - 1.
  EXPECT_EQ(c.pos(3), 2);
  EXPECT_EQ(c.pos(30), 29);  // unknown without a map: assumed in numbering order

  c.markerMode = true;
  // In marker mode there is no strict answer, but stripOffset still gives the last one that
  // fitted, 0 from the step above.
  EXPECT_EQ(c.strictOffset(), std::nullopt);
  EXPECT_EQ(c.stripOffset(), 0);
  c.markerMode = false;

  c.strips.fitting.stripMap = std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(c.strictOffset(), 0);
  // With a map, a track that is not in it gets a position far below zero, so it cannot be taken
  // for one on a strip.
  EXPECT_EQ(c.pos(9), -(1LL << 62));
  EXPECT_EQ(c.stripTracks().size(), 8u);
}

TEST_F(Documents, PositionInBars) {
  EXPECT_EQ(c.posBars(), std::nullopt);  // a blank display
  showTime("  3 4 1  1");
  c.project.sig = "6/8";
  EXPECT_EQ(c.beatsPerBar(), 6);
  // In 6/8, beat 4 is three sixths into the bar: 3 + 3 / 6 = 3.5.
  EXPECT_EQ(c.posBars(), 3.5);
  c.project.sig = "4/4";
  showTime("  8 4 4  1");
  // Stopped in the last division before bar 9, the position counts as that bar, and the second
  // member is true to show the rounding. While playing it stays at bar 8, unless the extra
  // argument asks for rounding anyway.
  EXPECT_EQ(c.lineBar(*Controller::Pos::parse("  8 4 4  1")), (LineBar{9, true}));
  light(kPlay);
  EXPECT_EQ(c.lineBar(*Controller::Pos::parse("  8 4 4  1")), (LineBar{8, false}));
  EXPECT_EQ(c.lineBar(*Controller::Pos::parse("  8 4 4  1"), true), (LineBar{9, true}));
}

TEST(ActivityLog, KeepsTheLastSixtyTimedLines) {
  const char* oldTz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the new TZ. The expected clock texts are in UTC and would
  // otherwise depend on the machine.
  tzset();
  EXPECT_EQ(activityClock(1800000000.45), "08:00:00.4");
  EXPECT_EQ(activityClock(1800000000.99), "08:00:00.9");  // tenths are cut, not rounded
  std::vector<std::string> log;
  for (int i = 1; i <= 61; ++i) appendActivity(log, 1800000000.0 + i, "line " + std::to_string(i));
  ASSERT_EQ(log.size(), 60u);
  EXPECT_EQ(log.front(), "08:00:02.0 line 2");
  EXPECT_EQ(log.back(), "08:01:01.0 line 61");
  // A TZ that was not set before is removed rather than set to an empty string, which the C
  // library treats differently. The second tzset applies the restored zone for later tests in this
  // process.
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kestrova
