// A session saved by a real Ardour with a tempo ramp and a BBT marker into 6/8 (tests/data/ardour/tempo_story.lua):
// the bars our reader gives its regions, markers, range and end, and the tempo and signature at three places, are
// those Ardour's own tempo map reports for the same session. Ardour reports BBT to the tick (1/1920 of a quarter
// note), so places agree within a tick.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reader/ardour/session_file.h"
#include "support/ardour_host.h"
#include "support/temp_home.h"

namespace kestrova::test {
namespace {

constexpr double kTick = 1.0 / (1920 * 3);  // a tick in bars of the shortest bar here (6/8: three quarters)

struct Report {
  std::map<std::string, std::pair<double, double>> regions;
  std::map<std::string, double> markers;
  std::map<std::string, std::pair<double, double>> ranges;
  double end = 0;
  struct Tempo {
    double bar, bpm;
    std::string sig;
  };
  std::vector<Tempo> tempos;
  std::string failed;
};

Report parse(const std::string& printed) {
  Report r;
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("@@ ", 0) != 0) continue;
    std::istringstream in(line.substr(3));
    std::string kind, name;
    in >> kind;
    double a = 0, b = 0;
    if (kind == "region" && in >> name >> a >> b) r.regions[name] = {a, b};
    if (kind == "marker" && in >> name >> a) r.markers[name] = a;
    if (kind == "range" && in >> name >> a >> b) r.ranges[name] = {a, b};
    if (kind == "end") in >> r.end;
    std::string sig;
    if (kind == "tempo" && in >> a >> b >> sig) r.tempos.push_back({a, b, sig});
    if (kind == "failed") r.failed = line;
  }
  return r;
}

TEST(ArdourTempoStory, BarsAndTempoAreThoseArdoursOwnMapReports) {
  if (!ArdourHost::available()) GTEST_SKIP() << "no Ardour (apt's ardour) or no JACK server";
  TempHome home;
  const std::string out = home.root() + "/out";
  const std::string printed = home.root() + "/printed.txt";
  // Ardour makes the session in one run and reports on it in another; what it printed is kept for a failure.
  const auto run = [&](const std::string& mode) {
    const std::string command = "timeout 300 ardour7-lua '" KESTROVA_TEST_DATA "/ardour/tempo_story.lua' '" + out +
                                "' " + mode + " >'" + printed + "' 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    std::ifstream in(printed);
    return std::make_pair(status, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  };
  const auto [made, makeText] = run("make");
  ASSERT_EQ(made, 0) << "ardour7-lua did not make the session:\n" << makeText;
  const auto [reported, text] = run("report");
  ASSERT_EQ(reported, 0) << "ardour7-lua did not report on the session:\n" << text;
  const Report ardour = parse(text);
  ASSERT_EQ(ardour.failed, "") << text;
  ASSERT_EQ(ardour.regions.size(), 3u) << text;

  auto session = ardour::readSessionFile(out + "/story/story.ardour");
  ASSERT_TRUE(session);
  const Project& p = session->project;
  ASSERT_EQ(p.regions.size(), 3u);
  for (const auto& r : p.regions) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(ardour.regions.count(r.name));
    EXPECT_NEAR(r.start, ardour.regions.at(r.name).first, kTick);
    EXPECT_NEAR(r.end, ardour.regions.at(r.name).second, kTick);
  }
  std::size_t marks = 0;
  for (const auto& m : session->markers) {
    SCOPED_TRACE(m.name);
    if (m.end) {
      ASSERT_TRUE(ardour.ranges.count(m.name));
      EXPECT_NEAR(m.bar, ardour.ranges.at(m.name).first, kTick);
      EXPECT_NEAR(*m.end, ardour.ranges.at(m.name).second, kTick);
    } else {
      ASSERT_TRUE(ardour.markers.count(m.name));
      EXPECT_NEAR(m.bar, ardour.markers.at(m.name), kTick);
      ++marks;
    }
  }
  EXPECT_EQ(marks, ardour.markers.size());
  EXPECT_NEAR(p.end, ardour.end, kTick);
  // Ardour gives a point's own tempo (a ramp's start); the project's tempo at that point's bar is the same.
  ASSERT_EQ(ardour.tempos.size(), 3u);
  for (const auto& t : ardour.tempos) {
    SCOPED_TRACE(t.bar);
    EXPECT_EQ(p.sigAt(t.bar), t.sig);
  }
  EXPECT_NEAR(p.tempoAt(1), ardour.tempos[0].bpm, 1e-9);
  EXPECT_NEAR(p.tempoAt(3), ardour.tempos[1].bpm, 1e-9);
  EXPECT_NEAR(p.tempoAt(ardour.tempos[2].bar), ardour.tempos[2].bpm, 1e-9);
}

}  // namespace
}  // namespace kestrova::test
