// Tempo, signature and key: the control bar first, the saved project's newest alternative as the fallback,
// and the tempo nudge through the slider.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <plist/plist.h>
#include <sys/resource.h>
#include <unistd.h>

#include "reader_rig.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::ReaderRig;
using Call = SimAXTree::Call;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-reader-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Writes Alternatives/<name>/MetaData.plist, binary or XML, dated `age` before now.
void writeAlternative(const fs::path& package, const std::string& name, plist_t dict, bool binary,
                      std::chrono::hours age) {
  const fs::path folder = package / "Alternatives" / name;
  fs::create_directories(folder);
  char* data = nullptr;
  std::uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  {
    std::ofstream out(folder / "MetaData.plist", std::ios::binary);
    out.write(data, length);
  }
  plist_to_bin_free(data);
  plist_free(dict);
  fs::last_write_time(folder / "MetaData.plist", fs::file_time_type::clock::now() - age);
}

plist_t meta(std::optional<double> bpm, std::optional<int> numerator = {}, std::optional<int> denominator = {}) {
  plist_t dict = plist_new_dict();
  if (bpm) plist_dict_set_item(dict, "BeatsPerMinute", plist_new_real(*bpm));
  if (numerator) plist_dict_set_item(dict, "SongSignatureNumerator", plist_new_uint(*numerator));
  if (denominator) plist_dict_set_item(dict, "SongSignatureDenominator", plist_new_uint(*denominator));
  plist_dict_set_item(dict, "SampleRate", plist_new_uint(48000));
  return dict;
}

std::string fileURL(const fs::path& path) { return "file://" + path.string() + "/"; }

// A Tracks window with this control bar (a JSON element list; empty: no control bar) and document.
std::string window(const std::string& controlBar, const std::string& document) {
  std::string bar = controlBar.empty() ? std::string()
                                       : R"({"description": "Control Bar", "children": [{"role": "AXGroup",
                                           "children": [)" +
                                             controlBar + "]}]},";
  return R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"title": "S - Tracks", "id": "w", "document": ")" +
         document + R"(", "children": [)" + bar + R"({"description": "Tracks time ruler"}]}]})";
}

const std::string sigAndKey = R"({"role": "AXPopUpButton", "description": "Time Signature", "value": "7/8"},
                                 {"role": "AXPopUpButton", "description": "Key Signature", "value": "D minor"})";

TEST(ReaderTempo, TheNewestSavedAlternativeStandsInForAMissingTempo) {
  TempDir dir;
  const fs::path package = dir.path / "My Song.logicx";
  writeAlternative(package, "000", meta(120, 4, 4), false, std::chrono::hours(24));
  writeAlternative(package, "001", meta(88, 3, 4), true, std::chrono::hours(0));
  writeAlternative(package, "002", meta(140, 5, 4), false, std::chrono::hours(48));
  fs::create_directories(package / "Alternatives" / "003");  // no file in it
  // The document names the package with a percent-encoded space, as a file URL does.
  const std::string url = "file://" + dir.path.string() + "/My%20Song.logicx/";

  struct Case {
    const char* name;
    std::string controlBar;
    double tempo;
    const char* sig;
    const char* key;
  };
  for (const auto& c : {
           Case{"no control bar", "", 88, "3/4", ""},
           Case{"tempo not a number", R"({"role": "AXSlider", "description": "Tempo", "value": "fast"}, )" + sigAndKey,
                88, "3/4", "D minor"},
           Case{"tempo on the bar", R"({"role": "AXSlider", "description": "Tempo", "value": 97.5}, )" + sigAndKey,
                97.5, "7/8", "D minor"},
           Case{"pop-ups without text", R"({"role": "AXSlider", "description": "Tempo", "value": 90},
                 {"role": "AXPopUpButton", "description": "Time Signature", "value": 7},
                 {"role": "AXPopUpButton", "description": "Key Signature"})",
                90, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto rig = ReaderRig::json(window(c.controlBar, url));
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tempo, c.tempo);
    EXPECT_EQ((*read)->sig, c.sig);
    EXPECT_EQ((*read)->key, c.key);
  }
}

TEST(ReaderTempo, SavedValuesThatCannotBeUsed) {
  struct Case {
    const char* name;
    plist_t dict;
    double tempo;
    const char* sig;
  };
  for (const auto& c :
       {Case{"no signature keys", meta(96), 96, "4/4"}, Case{"zero tempo", meta(0, 6, 8), 120, "4/4"},
        Case{"negative tempo", meta(-5, 6, 8), 120, "4/4"}, Case{"no tempo", meta(std::nullopt, 6, 8), 120, "4/4"},
        Case{"infinite tempo", meta(std::numeric_limits<double>::infinity(), 6, 8), 120, "4/4"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeAlternative(dir.path / "S.logicx", "000", c.dict, true, std::chrono::hours(0));
    auto rig = ReaderRig::json(window("", fileURL(dir.path / "S.logicx")));
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tempo, c.tempo);
    EXPECT_EQ((*read)->sig, c.sig);
  }
  for (const char* document : {"", "https://example.com/S.logicx", "not a url", "file:///nowhere/S.logicx/"}) {
    SCOPED_TRACE(document);
    auto rig = ReaderRig::json(window("", document));
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tempo, 120);
    EXPECT_EQ((*read)->sig, "4/4");
  }
  TempDir garbage;
  fs::create_directories(garbage.path / "S.logicx/Alternatives/000");
  std::ofstream(garbage.path / "S.logicx/Alternatives/000/MetaData.plist") << "<plist><dict><key>Beats";
  EXPECT_EQ(AXLogicAX::savedTempo(fileURL(garbage.path / "S.logicx")), std::nullopt);
}

TEST(ReaderTempo, TheSavedProjectIsLookedUpOnlyWhenTheDocumentChanges) {
  TempDir dir;
  writeAlternative(dir.path / "A.logicx", "000", meta(100, 6, 8), false, std::chrono::hours(1));
  writeAlternative(dir.path / "B.logicx", "000", meta(70, 2, 2), false, std::chrono::hours(1));
  auto rig = ReaderRig::json(window("", fileURL(dir.path / "A.logicx")));
  ASSERT_EQ(rig.read().value()->tempo, 100);
  // Saved again with a new tempo: the cached values stand while the document is the same.
  writeAlternative(dir.path / "A.logicx", "001", meta(110), false, std::chrono::hours(0));
  ASSERT_EQ(rig.read().value()->tempo, 100);
  EXPECT_EQ(rig.ax.savedLookups(), 1);
  // Another project in the same window.
  rig.tree->poke(rig.tree->byID("w"), "AXDocument", fileURL(dir.path / "B.logicx"));
  auto other = rig.read().value();
  EXPECT_EQ(other->tempo, 70);
  EXPECT_EQ(other->sig, "2/2");
  EXPECT_EQ(rig.ax.savedLookups(), 2);
}

TEST(ReaderTempo, NudgeWritesFivePerStepReadingTheSliderBackEachTime) {
  struct Case {
    int steps;
    double from;
    long writes;
    double to;
  };
  constexpr int least = std::numeric_limits<int>::min(), most = std::numeric_limits<int>::max();
  for (auto c : {Case{3, 120, 3, 135}, Case{-100, 300, 40, 100}, Case{0, 120, 0, 120}, Case{-1, 60, 1, 55},
                 Case{least, 300, 40, 100}, Case{most, 100, 40, 300}}) {
    SCOPED_TRACE(c.steps);
    auto rig = ReaderRig::file("tracks_window.json");
    const auto slider = rig.tree->byID("tempo");
    rig.tree->poke(slider, "AXValue", c.from);
    bool done = false;
    rig.ax.nudgeTempo(c.steps, [&] { done = true; });
    rig.drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.tree->counts().of(Call::set), c.writes);
    EXPECT_EQ(rig.tree->peek(slider, "AXValue"), ax::Value(c.to));
    if (c.steps == 0) {
      EXPECT_EQ(rig.tree->counts().total(), 0);
    }
  }
}

TEST(ReaderTempo, ASliderValueThatIsNoFiniteNumberIsNoTempo) {
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    auto rig = ReaderRig::file("tracks_window.json");
    const auto slider = rig.tree->byID("tempo");
    rig.tree->poke(slider, "AXValue", bad);
    auto read = rig.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->tempo, 120);
    rig.tree->resetCounts();
    bool done = false;
    rig.ax.nudgeTempo(2, [&] { done = true; });
    rig.drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.tree->counts().of(Call::set), 0);
  }
}

// A sparse file far larger than any metadata, refused before it is read: the test process is given too little
// memory to hold it.
TEST(ReaderTempo, AHugeMetadataFileIsRefusedUnread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
#endif
  TempDir dir;
  const fs::path file = dir.path / "S.logicx/Alternatives/000/MetaData.plist";
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  fs::resize_file(file, std::uintmax_t{2} << 30);
  const std::string url = fileURL(dir.path / "S.logicx");
  // Run in a child process: what it has mapped so far, and 256 MB more.
  const auto lookWithLittleMemory = [&url] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    std::exit(AXLogicAX::savedTempo(url) ? 1 : 0);
  };
  EXPECT_EXIT(lookWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}

TEST(ReaderTempo, TheSliderIsFoundOnceThenOnlyCheckedAndSearchedAgainWhenReplaced) {
  auto rig = ReaderRig::file("tracks_window.json");
  const auto slider = rig.tree->byID("tempo");
  rig.ax.nudgeTempo(1, {});
  rig.drain();
  const auto firstSearch = rig.tree->counts().of(Call::running);
  EXPECT_EQ(firstSearch, 1);  // one window search

  rig.ax.nudgeTempo(2, {});
  rig.drain();
  EXPECT_EQ(rig.tree->counts().of(Call::running), 1);  // two steps, each only checking the cached slider
  EXPECT_EQ(rig.tree->peek(slider, "AXValue"), ax::Value(112.5));

  // The DAW rebuilt its control bar: the cached element is no longer the tempo slider.
  rig.tree->poke(slider, "AXDescription", std::string("Tempo (old)"));
  rig.ax.nudgeTempo(1, {});
  rig.drain();
  EXPECT_EQ(rig.tree->counts().of(Call::running), 2);
  EXPECT_EQ(rig.tree->counts().of(Call::set), 3);  // nothing found, nothing written
}

TEST(ReaderTempo, AReplacedSliderIsFoundAndWrittenTo) {
  auto rig = ReaderRig::file("tracks_window.json");
  const auto old = rig.tree->byID("tempo");
  rig.ax.nudgeTempo(1, {});
  rig.drain();
  ASSERT_EQ(rig.tree->peek(old, "AXValue"), ax::Value(102.5));

  // The DAW redraws its LCD with a new slider: the next nudge finds and moves that one.
  ASSERT_TRUE(rig.tree->replaceChildren(
      "lcd", R"([{"role": "AXSlider", "description": "Tempo", "value": 120, "id": "new tempo"}])"));
  rig.ax.nudgeTempo(1, {});
  rig.drain();
  EXPECT_EQ(rig.tree->peek(rig.tree->byID("new tempo"), "AXValue"), ax::Value(125.0));
  EXPECT_EQ(rig.tree->counts().of(Call::set), 2)
      << "the first nudge's write and one to the new slider, none tried on the old one";
}

TEST(ReaderTempo, ASnapshotRefreshesTheCachedSlider) {
  auto rig = ReaderRig::file("tracks_window.json");
  ASSERT_TRUE(rig.read().value());
  rig.tree->resetCounts();
  rig.ax.nudgeTempo(1, {});
  rig.drain();
  EXPECT_EQ(rig.tree->counts().of(Call::running), 0);  // the snapshot left the slider it read
  EXPECT_EQ(rig.tree->peek(rig.tree->byID("tempo"), "AXValue"), ax::Value(102.5));
}

}  // namespace
}  // namespace kestrova
