// Reading a 64-track, 1000-region Ardour session file into the project, beside the XML library alone parsing the
// same text (the floor). The session is grown from the one Ardour wrote for the tests: its first audio track is
// copied 64 times, each with a playlist of about 16 regions, under a tempo map with a tempo and a meter change.
// Prints the ratio at the end (target: at most 2x).
//
//   build-bench/bench/bench_ardour_session --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "reader/ardour/session_file.h"

namespace kestrova {
namespace {

constexpr int kTracks = 64;
constexpr int kRegions = 1000;

std::string bigSession() {
  pugi::xml_document doc;
  if (!doc.load_file(KESTROVA_TEST_DATA "/ardour/twelve.ardour")) {
    std::fprintf(stderr, "the Ardour fixture could not be read\n");
    std::exit(1);
  }
  auto session = doc.child("Session");
  auto routes = session.child("Routes");
  auto playlists = session.child("Playlists");
  const auto routeTemplate = routes.find_child_by_attribute("Route", "name", "Kick In");
  const auto playlistTemplate = playlists.find_child_by_attribute("Playlist", "name", "Kick In");
  const auto regionTemplate = playlistTemplate.child("Region");
  // Copies of the templates, taken before the originals go.
  pugi::xml_document keep;
  keep.append_copy(routeTemplate);
  keep.append_copy(playlistTemplate);
  keep.append_copy(regionTemplate);
  // Keep the master bus, drop the twelve tracks, then add 64.
  for (auto r = routes.first_child(); r;) {
    auto next = r.next_sibling();
    if (std::string_view(r.child("PresentationInfo").attribute("flags").as_string()).find("MasterOut") ==
        std::string_view::npos)
      routes.remove_child(r);
    r = next;
  }
  while (playlists.first_child()) playlists.remove_child(playlists.first_child());

  int region = 0;
  for (int t = 0; t < kTracks; ++t) {
    const std::string name = "Track " + std::to_string(t + 1);
    const std::string playlistId = std::to_string(100000 + t);
    auto route = routes.append_copy(keep.child("Route"));
    route.attribute("name").set_value(name.c_str());
    route.attribute("id").set_value(std::to_string(200000 + t).c_str());
    route.attribute("audio-playlist").set_value(playlistId.c_str());
    route.child("PresentationInfo").attribute("order").set_value(t + 1);
    auto playlist = playlists.append_child("Playlist");
    playlist.append_attribute("id").set_value(playlistId.c_str());
    playlist.append_attribute("name").set_value(name.c_str());
    playlist.append_attribute("type").set_value("audio");
    const int here = kRegions / kTracks + (t < kRegions % kTracks ? 1 : 0);
    for (int i = 0; i < here; ++i, ++region) {
      auto r = playlist.append_copy(keep.child("Region"));
      r.attribute("name").set_value(("Take " + std::to_string(region)).c_str());
      // One second long, one after another (each second is 282240000 superclock ticks).
      const long long at = 282240000LL * i;
      r.attribute("length").set_value(("a282240000@a" + std::to_string(at)).c_str());
    }
  }
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

const std::string& text() {
  static const std::string t = bigSession();
  return t;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& xml = text();
  for (auto _ : state) {
    pugi::xml_document doc;
    auto ok = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_ReadSession(benchmark::State& state) {
  const std::string& xml = text();
  for (auto _ : state) {
    auto session = ardour::readSession(xml);
    if (!session || session->project.tracks.size() != kTracks || session->project.regions.size() != kRegions) {
      state.SkipWithError("the generated session did not read as 64 tracks and 1000 regions");
      break;
    }
    benchmark::DoNotOptimize(session);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_ReadSession)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedCPUTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("session text: %zu bytes, %d tracks, %d regions\n", kestrova::text().size(), kestrova::kTracks,
              kestrova::kRegions);
  kestrova::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  auto floor = t.find("BM_ParseOnly");
  auto read = t.find("BM_ReadSession");
  if (floor != t.end() && read != t.end() && floor->second > 0)
    std::printf("reading into the project: %.3f ms CPU, %.2fx parsing alone (%.3f ms CPU); target <= 2x\n",
                read->second, read->second / floor->second, floor->second);
  benchmark::Shutdown();
  return 0;
}
