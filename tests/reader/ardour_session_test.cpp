// Ardour's saved session read into the project: a session Ardour itself wrote, and small hand-made files for
// the tempo map, the time formats and files that are broken or hostile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/ardour/session_file.h"

namespace kestrova::ardour {
namespace {

const std::string kFixture = std::string(KESTROVA_TEST_DATA) + "/ardour/twelve.ardour";

TEST(ArdourSession, ReadsTheSessionArdourWrote) {
  auto session = readSessionFile(kFixture);
  ASSERT_TRUE(session);
  const Project& p = session->project;
  EXPECT_EQ(p.name, "twelve");
  const std::vector<std::string> names{"Kick In",         "Snare Top",       "Overheads",  "Bass DI",
                                       "Rhythm Guitar L", "Rhythm Guitar R", "Lead Vocal", "Backing Vocals",
                                       "Piano",           "Strings Pad",     "Synth Lead", "FX Return Bus"};
  EXPECT_EQ(p.trackNames(), names);
  ASSERT_EQ(p.tracks.size(), 12u);
  EXPECT_EQ(p.tracks[0].n, 1);
  EXPECT_EQ(p.tracks[11].n, 12);
  EXPECT_EQ(p.tracks[0].color, "E03030");
  EXPECT_EQ(p.tracks[11].color, "808080");
  EXPECT_EQ(p.tracks[0].kind, "audio");
  EXPECT_EQ(p.tracks[8].kind, "midi");
  EXPECT_EQ(p.tracks[11].kind, "other");

  // Bar 2 to 3 at 120 BPM; bar 5 for two bars after the change to 90 BPM.
  const std::vector<Project::Region> regions{{1, 2.0, 3.0, "Kick Take 1", "audio", false, "E03030"},
                                             {4, 5.0, 7.0, "Bass Verse", "audio", false, "80E030"}};
  EXPECT_EQ(p.regions, regions);
  EXPECT_EQ(p.cycleStart, 3.0);
  EXPECT_EQ(p.cycleEnd, 5.0);
  EXPECT_EQ(p.end, 9.0);  // the session range ends where the 3/4 bars begin
  EXPECT_EQ(p.tempo, 120);
  EXPECT_EQ(p.sig, "4/4");
  const std::vector<SessionMarker> markers{{"Verse", 3.0, {}}, {"Chorus", 5.0, {}}};
  EXPECT_EQ(session->markers, markers);
}

// A session around `body`, with a tempo map and one audio track whose playlist holds `regions`.
std::string session(const std::string& tempoMap, const std::string& regions, const std::string& locations = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Session version="7003" name="s" sample-rate="48000">
  <Locations>)" +
         locations + R"(</Locations>
  <Routes>
    <Route id="1" name="Master"><PresentationInfo order="0" flags="MasterOut,OrderSet" color="0"/></Route>
    <Route id="2" name="Gtr" audio-playlist="10"><PresentationInfo order="1" flags="AudioTrack,OrderSet" color="4278190335"/></Route>
  </Routes>
  <Playlists><Playlist id="10" name="Gtr" type="audio">)" +
         regions + R"(</Playlist></Playlists>
  )" + tempoMap +
         R"(
</Session>)";
}

// 120 BPM in 4/4, then 3/4 from bar 3 (4 s). A second is 282240000 superclock ticks and 2 quarters.
const std::string kThreeFour = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="120" enpm="120" note-type="4" type="Tempo::Constant" sclock="0" quarters="0:0" bbt="1|1|0"/></Tempos>
  <Meters><Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/>
          <Meter note-value="4" divisions-per-bar="3" sclock="1128960000" quarters="8:0" bbt="3|1|0"/></Meters></TempoMap>)";

// 60 rising to 120 quarters a minute, evenly over the first 12 quarter notes as Ardour ramps (the file gives no
// omega: it is worked out from the end tempo), which takes 12 ln 2 seconds; then 120.
const std::string kRamp = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="60" enpm="120" note-type="4" type="Tempo::Ramped" sclock="0" quarters="0:0" bbt="1|1|0"/>
          <Tempo npm="120" enpm="120" note-type="4" type="Tempo::Constant" sclock="2347606323" quarters="12:0" bbt="4|1|0"/></Tempos>
  <Meters><Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters></TempoMap>)";

// The same points, but the file says omega 0: Ardour keeps 60 up to the next tempo whatever the end tempo says.
const std::string kRampOmegaZero = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="60" enpm="120" note-type="4" type="Tempo::Ramped" sclock="0" quarters="0:0" bbt="1|1|0" omega="0"/>
          <Tempo npm="120" enpm="120" note-type="4" sclock="3386880000" quarters="12:0" bbt="4|1|0" omega="0"/></Tempos>
  <Meters><Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters></TempoMap>)";

// Tempo in eighth notes (6/8 at 180 eighths a minute).
const std::string kSixEight = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="180" enpm="180" note-type="8" sclock="0" quarters="0:0" bbt="1|1|0"/></Tempos>
  <Meters><Meter note-value="8" divisions-per-bar="6" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters></TempoMap>)";

// 6/8 with a quarter-note tempo of 120: Ardour shows 120, not 240 eighths.
const std::string kSixEightInQuarters = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="120" enpm="120" note-type="4" sclock="0" quarters="0:0" bbt="1|1|0"/></Tempos>
  <Meters><Meter note-value="8" divisions-per-bar="6" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters></TempoMap>)";

// A BBT marker (under <MusicTimes>, as Ardour 7 to 9 write one set at a bar in the BBT ruler): 90 in 3/4 from
// bar 3 (4 s).
const std::string kMusicTime = R"(<TempoMap superclocks-per-second="282240000">
  <Tempos><Tempo npm="120" enpm="120" note-type="4" sclock="0" quarters="0:0" bbt="1|1|0" omega="0"/></Tempos>
  <Meters><Meter note-value="4" divisions-per-bar="4" sclock="0" quarters="0:0" bbt="1|1|0"/></Meters>
  <MusicTimes><MusicTime sclock="1128960000" quarters="8:0" bbt="3|1|0">
    <Tempo npm="90" enpm="90" note-type="4" type="Tempo::Constant" active="1"/><Meter note-value="4" divisions-per-bar="3"/>
  </MusicTime></MusicTimes></TempoMap>)";

std::string region(const std::string& length, const std::string& extra = "") {
  return R"(<Region name="R" muted="0" length=")" + length + "\" " + extra + "/>";
}

struct PositionCase {
  const char* name;
  std::string tempoMap;
  std::string region;
  double start, end;
  double tempo;
  const char* sig;
};

class ArdourPositions : public testing::TestWithParam<PositionCase> {};

TEST_P(ArdourPositions, BecomeBarPositionsThroughTheTempoMap) {
  const auto& c = GetParam();
  auto s = readSession(session(c.tempoMap, c.region));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->project.regions.size(), 1u);
  EXPECT_NEAR(s->project.regions[0].start, c.start, 1e-9);
  EXPECT_NEAR(s->project.regions[0].end, c.end, 1e-9);
  EXPECT_EQ(s->project.tempo, c.tempo);
  EXPECT_EQ(s->project.sig, c.sig);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArdourPositions,
    testing::Values(
        // 2 s = bar 2; 3 s long is 6 quarters: 4 to bar 3 in 4/4, then 2 in 3/4, kept exact (not held to 1/16).
        PositionCase{"audioTimeAcrossAMeterChange", kThreeFour, region("a846720000@a564480000"), 2.0, 3.0 + 2.0 / 3,
                     120, "4/4"},
        // Beat time: 11 quarters = bar 3 (8) + one 3/4 bar = bar 4; 1.5 quarters long is half that bar.
        PositionCase{"beatTime", kThreeFour, region("b2880@b21120"), 4.0, 4.5, 120, "4/4"},
        // An audio-time length on a beat-time position: 1 s from bar 4 is 2 quarters at 120, 2/3 of a 3/4 bar.
        PositionCase{"audioLengthAtABeatPosition", kThreeFour, region("a282240000@b21120"), 4.0, 4.0 + 2.0 / 3, 120,
                     "4/4"},
        // Older files count samples: 96000 at 48 kHz is 2 s = bar 2 at 120 BPM; 1 s more is half a bar.
        PositionCase{"samples", kThreeFour, region("48000", R"(position="96000")"), 2.0, 2.5, 120, "4/4"},
        // The ramp ends 12 ln 2 s in at quarter 12 = bar 4; 1 s at 120 after it is half a bar.
        PositionCase{"rampEnd", kRamp, region("a282240000@a2347606323"), 4.0, 4.5, 60, "4/4"},
        // Halfway through the ramp's quarters (6, bar 2.5) falls 12 ln 1.5 s in, not halfway through its time.
        PositionCase{"rampMiddle", kRamp, region("a0@a1373261665"), 2.5, 2.5, 60, "4/4"},
        // Omega 0: 60 throughout, so 6 s is 6 quarters = bar 2.5.
        PositionCase{"omegaZeroIsConstant", kRampOmegaZero, region("a0@a1693440000"), 2.5, 2.5, 60, "4/4"},
        // 6/8 at 180 eighths a minute: a bar (3 quarters) lasts 2 s; the tempo as Ardour shows it.
        PositionCase{"sixEight", kSixEight, region("a564480000@a564480000"), 2.0, 3.0, 180, "6/8"},
        // Beat 2 of a 6/8 bar is 1/6 bar in, exactly.
        PositionCase{"sixEightBeatTwo", kSixEightInQuarters, region("b960@b960"), 1.0 + 1.0 / 6, 1.0 + 2.0 / 6, 120,
                     "6/8"},
        // The BBT marker's 3/4 at 90 from bar 3: 6 s is 4 s + 3 quarters = bar 4.
        PositionCase{"bbtMarker", kMusicTime, region("a0@a1693440000"), 4.0, 4.0, 120, "4/4"},
        // No tempo map at all: 120 BPM in 4/4.
        PositionCase{"noTempoMap", "", region("a564480000@a1128960000"), 3.0, 4.0, 120, "4/4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArdourSession, TempoAndSignatureChangeWhereTheMapSays) {
  auto s = readSession(session(kMusicTime, ""));
  ASSERT_TRUE(s);
  const std::vector<Project::Change> changes{{1, 120, 120, "4/4"}, {3, 90, 90, "3/4"}};
  EXPECT_EQ(s->project.changes, changes);
  EXPECT_EQ(s->project.tempoAt(2.9), 120);
  EXPECT_EQ(s->project.tempoAt(3), 90);
  EXPECT_EQ(s->project.sigAt(7), "3/4");
}

TEST(ArdourSession, MarkersLoopAndEndComeFromTheLocations) {
  const std::string locations = R"(
    <Location name="B" start="a1128960000" end="a1128960000" flags="IsMark"/>
    <Location name="A" start="a564480000" end="a564480000" flags="IsMark"/>
    <Location name="xrun" start="a0" end="a0" flags="IsMark,IsXrun"/>
    <Location name="hidden" start="a0" end="a0" flags="IsMark,IsHidden"/>
    <Location name="range" start="a0" end="a564480000" flags="IsRangeMarker"/>
    <Location name="" start="a1128960000" end="a1128960000" flags="IsCueMarker" cue="2"/>
    <Location name="" start="a1128960000" end="a1128960000" flags="IsCueMarker" cue="2147483647"/>
    <Location name="bad" start="x" end="a0" flags="IsMark"/>
    <Location name="Loop" start="a564480000" end="a1128960000" flags="IsAutoLoop,IsHidden"/>
    <Location name="session" start="a0" end="a2257920000" flags="IsSessionRange"/>)";
  auto s = readSession(session(kThreeFour, "", locations));
  ASSERT_TRUE(s);
  // Ranges with their start and end; cue markers as Ardour names them (C, and a square for "stop all cues").
  const std::vector<SessionMarker> markers{
      {"range", 1.0, 2.0}, {"A", 2.0, {}}, {"B", 3.0, {}}, {"C", 3.0, {}}, {"\u25A1", 3.0, {}}};
  EXPECT_EQ(s->markers, markers);
  EXPECT_EQ(s->project.cycleStart, 2.0);
  EXPECT_EQ(s->project.cycleEnd, 3.0);
  // 8 s = 16 quarters: bar 3 at 8 quarters, then 8 quarters of 3/4 bars: 5 2/3.
  EXPECT_NEAR(s->project.end, 5.0 + 2.0 / 3, 1e-9);
}

struct BrokenCase {
  const char* name;
  std::string xml;
  bool read;  // a session comes out at all
  std::size_t tracks, regions;
};

class ArdourBroken : public testing::TestWithParam<BrokenCase> {};

TEST_P(ArdourBroken, GivesWhatCanBeReadAndNeverCrashes) {
  const auto& c = GetParam();
  auto s = readSession(c.xml);
  ASSERT_EQ(s.has_value(), c.read);
  if (!s) return;
  EXPECT_EQ(s->project.tracks.size(), c.tracks);
  EXPECT_EQ(s->project.regions.size(), c.regions);
}

std::string deep(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<a>";
    close += "</a>";
  }
  return "<Session name=\"d\"><Routes>" + open + close + "</Routes></Session>";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArdourBroken,
    testing::Values(
        BrokenCase{"notXML", "this is not a session", false, 0, 0}, BrokenCase{"empty", "", false, 0, 0},
        BrokenCase{"otherRoot", "<Project name=\"x\"/>", false, 0, 0},
        BrokenCase{"truncated", session(kThreeFour, region("a1@a1")).substr(0, 300), false, 0, 0},
        BrokenCase{"bareSession", "<Session name=\"x\"/>", true, 0, 0},
        BrokenCase{"regionWithoutTimes", session(kThreeFour, "<Region name=\"R\"/>"), true, 1, 0},
        BrokenCase{"garbageTimes", session(kThreeFour, region("a@b") + region("b1@a99999999999999999999")), true, 1, 0},
        BrokenCase{"zeroTempoAndMeter",
                   session(R"(<TempoMap><Tempos><Tempo npm="0" note-type="0" sclock="0" quarters="0:0"/></Tempos>
                                   <Meters><Meter note-value="0" divisions-per-bar="0" quarters="0:0" bbt="1|1|0"/></Meters></TempoMap>)",
                           region("a564480000@a0")),
                   true, 1, 1},
        BrokenCase{"deeplyNested", deep(100000), true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArdourSession, BoundsWhatAFileMayHold) {
  // A name far longer than any track name is cut, on a character boundary.
  std::string longName(300, 'x');
  longName += "\xC3\xA9";
  auto s = readSession(R"(<Session name=")" + std::string(255, 'y') + "\xC3\xA9" + R"("><Routes>
      <Route name=")" + longName +
                       R"("><PresentationInfo order="1" flags="AudioTrack"/></Route></Routes></Session>)");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->project.name, std::string(255, 'y'));
  EXPECT_EQ(s->project.tracks.at(0).name.size(), kMaxNameBytes);

  // Too large a text is refused before it is parsed.
  std::string huge(kMaxSessionBytes + 1, ' ');
  EXPECT_FALSE(readSession(huge));
}

TEST(ArdourSession, AMissingFileGivesNothing) {
  EXPECT_FALSE(readSessionFile("/nonexistent/x.ardour"));
  EXPECT_FALSE(readSessionFile(KESTROVA_TEST_DATA));  // a folder
}

// One song saved in each file format (tests/data/ardour/formats/make_formats.py): a tempo change by ramp, a BBT
// marker into 6/8, regions in both time domains, cue and range markers. Ardour 6 placed things in whole samples,
// so its places are a little less exact.
struct FormatCase {
  const char* name;
  const char* file;
  double within;
};

class ArdourFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(ArdourFormats, ReadTheSameSong) {
  const auto& c = GetParam();
  auto s = readSessionFile(std::string(KESTROVA_TEST_DATA) + "/ardour/formats/" + c.file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->refused, "");
  const Project& p = s->project;
  ASSERT_EQ(p.trackNames(), std::vector<std::string>{"Gtr"});
  ASSERT_EQ(p.regions.size(), 2u);
  EXPECT_EQ(p.regions[0].name, "Ramp");
  EXPECT_NEAR(p.regions[0].start, 4.0, c.within);
  EXPECT_NEAR(p.regions[0].end, 6.0, c.within);
  EXPECT_EQ(p.regions[1].name, "Mixed");
  EXPECT_NEAR(p.regions[1].start, 5.5, c.within);
  EXPECT_NEAR(p.regions[1].end, 6.0, c.within);
  EXPECT_NEAR(p.cycleStart, 5.0, c.within);
  EXPECT_NEAR(p.cycleEnd, 6.0, c.within);
  EXPECT_NEAR(p.end, 7.0, c.within);

  ASSERT_EQ(s->markers.size(), 3u);
  EXPECT_EQ(s->markers[0].name, "B");
  EXPECT_NEAR(s->markers[0].bar, 3.0, c.within);
  EXPECT_EQ(s->markers[1].name, "Solo");
  ASSERT_TRUE(s->markers[1].end);
  EXPECT_NEAR(*s->markers[1].end, 4.0, c.within);
  EXPECT_EQ(s->markers[2].name, "Verse");
  EXPECT_NEAR(s->markers[2].bar, 5.0 + 1.0 / 6, c.within);

  ASSERT_EQ(p.changes.size(), 3u);
  EXPECT_EQ(p.tempo, 120);
  EXPECT_EQ(p.sig, "4/4");
  EXPECT_NEAR(p.changes[1].bar, 3.0, c.within);
  EXPECT_NEAR(p.changes[1].endTempo, 180, 1e-6);
  EXPECT_NEAR(p.changes[2].bar, 5.0, c.within);
  EXPECT_EQ(p.changes[2].sig, "6/8");
  // Halfway through the ramp's bars is halfway through its quarters: 150.
  EXPECT_NEAR(p.tempoAt(4.0), 150, 1e-6);
  EXPECT_NEAR(p.tempoAt(5.5), 90, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Files, ArdourFormats,
                         testing::Values(FormatCase{"ardour6", "ardour6.ardour", 1e-4},
                                         FormatCase{"ardour7", "ardour7.ardour", 1e-8},
                                         FormatCase{"ardour8", "ardour8.ardour", 1e-8},
                                         FormatCase{"ardour9", "ardour9.ardour", 1e-8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArdourSession, ATempoMapOlderThanArdour5IsRefusedInOneLine) {
  // Ardour 2 to 4 placed tempos by bars and beats ("start") with no sample position.
  auto s = readSession(R"(<Session version="3001" name="old"><Routes><Route name="A">
      <PresentationInfo order="1" flags="AudioTrack"/></Route></Routes>
    <TempoMap><Tempo start="1|1|0" beats-per-minute="120" note-type="4"/>
              <Meter start="1|1|0" note-type="4" divisions-per-bar="4"/></TempoMap></Session>)");
  ASSERT_TRUE(s);
  EXPECT_NE(s->refused.find("Ardour 7 or newer"), std::string::npos);
  EXPECT_EQ(s->refused.find('\n'), std::string::npos);
  EXPECT_TRUE(s->project.tracks.empty());
  EXPECT_EQ(s->project.name, "old");
}

TEST(ArdourSession, TheChannelsAreThoseOfTheMackieSurfaceVcasAfterTheRoutes) {
  // Ardour's surface shows tracks and buses by their order, then the VCAs (Ardour numbers them after every route
  // when it loads a session, whatever the file says); no master, surround master, foldback bus or hidden route.
  auto s = readSession(R"(<Session name="m"><Routes>
      <Route name="Master"><PresentationInfo order="0" flags="MasterOut"/></Route>
      <Route name="Surround"><PresentationInfo order="0" flags="SurroundMaster"/></Route>
      <Route name="Drums"><PresentationInfo order="0" flags="AudioTrack"/></Route>
      <Route name="Cue Mix"><PresentationInfo order="2" flags="OrderSet,FoldbackBus"/></Route>
      <Route name="Bass"><PresentationInfo order="3" flags="AudioTrack"/></Route>
      <Route name="Ghost"><PresentationInfo order="4" flags="AudioTrack,Hidden"/></Route>
      <Route name="Verb"><PresentationInfo order="5" flags="AudioBus"/></Route>
    </Routes>
    <VCAManager><VCA name="VCA 2" number="2"><PresentationInfo order="7" flags="VCA"/></VCA>
                <VCA name="VCA 1" number="1"><PresentationInfo order="1" flags="VCA"/></VCA></VCAManager></Session>)");
  ASSERT_TRUE(s);
  std::vector<std::pair<std::string, std::string>> channels;
  for (const auto& t : s->project.tracks) channels.emplace_back(t.name, t.kind);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Drums", "audio"}, {"Bass", "audio"}, {"Verb", "other"}, {"VCA 1", "vca"}, {"VCA 2", "vca"}};
  EXPECT_EQ(channels, expected);
}

}  // namespace
}  // namespace kestrova::ardour
