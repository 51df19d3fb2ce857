// The typed accessors and bounded searches, against small element trees.

#include <gtest/gtest.h>

#include <string>

#include "reader/ax_access.h"
#include "sim/sim_ax_tree.h"

namespace kestrova {
namespace {

using Call = SimAXTree::Call;

// An element of `depth` nested groups below a window, the innermost described `description`; the groups on the
// way are described by `path` (one description per level, empty for plain groups).
std::string nested(int depth, const std::string& description, const std::string& paneAt1 = "") {
  std::string inner = R"({"role": "AXButton", "description": ")" + description + R"(", "id": "target"})";
  // Wraps from the inside out, so depth 1 skips the loop and puts the button directly under the
  // window, while depth 3 adds two groups. Only the outermost group receives paneAt1, which is
  // therefore unused at depth 1.
  for (int level = depth - 1; level >= 1; --level) {
    const std::string d = level == 1 ? paneAt1 : "";
    inner = R"({"role": "AXGroup", "description": ")" + d + R"(", "children": [)" + inner + "]}";
  }
  return R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
            "windows": [{"role": "AXWindow", "title": "S - Tracks", "id": "root", "children": [)" +
         inner + "]}]}";
}

// depth counts levels below the window, with the button itself on the last one. name becomes part
// of the test's name, so it may hold only letters, digits and underscores.
struct FindCase {
  const char* name;
  int depth;
  std::string pane;
  bool found;
};

class FindDepth : public testing::TestWithParam<FindCase> {};

TEST_P(FindDepth, FindsDownToNineLevelsOutsideTheSkippedPanes) {
  const auto& c = GetParam();
  auto tree = SimAXTree::fromJSON(nested(c.depth, "Tracks header", c.pane));
  AXAccess access(*tree);
  auto found = access.find(tree->byID("root"), {"Tracks header"});
  // A description that was not found has no entry in the result, which is why the lookup with at()
  // below runs only for cases that expect a match.
  EXPECT_EQ(found.contains("Tracks header"), c.found);
  if (c.found) {
    EXPECT_EQ(found.at("Tracks header"), tree->byID("target"));
  }
}

// Nine and ten levels mark the two sides of the depth limit. The pane cases stay at depth 3, well
// inside it, so a miss there can only come from the pane's description. The last case shows that a
// described group does not hide its contents merely by having a description.
INSTANTIATE_TEST_SUITE_P(
    Reader, FindDepth,
    testing::Values(FindCase{"child", 1, "", true}, FindCase{"nineBelow", 9, "", true},
                    FindCase{"tenBelow", 10, "", false}, FindCase{"underInspector", 3, "Inspector", false},
                    FindCase{"underLibrary", 3, "Library", false}, FindCase{"underMixer", 3, "Mixer", false},
                    FindCase{"underLoopBrowser", 3, "Loop Browser", false},
                    FindCase{"underBrowsers", 3, "Browsers", false}, FindCase{"underEditors", 3, "Editors", false},
                    FindCase{"underOtherPane", 3, "Tracks", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderFind, RootFirstThenDepthFirstAndNeverBelowAFoundElement) {
  auto tree = SimAXTree::fromJSON(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"role": "AXWindow", "title": "S - Tracks", "description": "Control Bar", "id": "root", "children": [
      {"description": "Tracks header", "id": "inner"}]},
    {"role": "AXWindow", "title": "T - Tracks", "id": "second", "children": [
      {"role": "AXGroup", "children": [{"description": "Tracks header", "id": "deep first"}]},
      {"description": "Tracks header", "id": "shallow later"},
      {"description": "Control Bar", "id": "bar", "children": [{"description": "Tracks contents", "id": "hidden"}]}]}]})");
  AXAccess access(*tree);

  // The root itself matches one of the two names, and nothing below a match is searched. The inner
  // "Tracks header" therefore stays unfound although it was asked for.
  auto atRoot = access.find(tree->byID("root"), {"Control Bar", "Tracks header"});
  ASSERT_EQ(atRoot.size(), 1u);
  EXPECT_EQ(atRoot.at("Control Bar"), tree->byID("root"));

  auto inSecond = access.find(tree->byID("second"), {"Control Bar", "Tracks header", "Tracks contents"});
  // The first group is searched to its bottom before its siblings, so the match two levels down
  // wins over the direct child that comes later.
  EXPECT_EQ(inSecond.at("Tracks header"), tree->byID("deep first"));
  EXPECT_EQ(inSecond.at("Control Bar"), tree->byID("bar"));
  EXPECT_FALSE(inSecond.contains("Tracks contents"));
}

// The wanted element is the first of four children, so the number of attribute copies reveals
// whether the search goes on after its last name is found.
TEST(ReaderFind, StopsReadingOnceEverythingIsFound) {
  auto tree = SimAXTree::fromJSON(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"role": "AXWindow", "title": "S - Tracks", "id": "root", "children": [
      {"description": "Control Bar"}, {"description": "a"}, {"description": "b"}, {"description": "c"}]}]})");
  AXAccess access(*tree);
  access.find(tree->byID("root"), {"Control Bar"});
  // The root's description and children, then the first child's description; the rest is never asked.
  EXPECT_EQ(tree->counts().of(Call::copy), 3);
}

std::string withChildren(int count) {
  std::string children;
  // Descriptions carry the child's index, as in "c0" and "c1", so a test can tell which children
  // came back. The parentheses around the right-hand part make it a std::string first; without
  // them two character pointers would be added, which does not compile.
  for (int i = 0; i < count; ++i) children += (i ? "," : "") + (R"({"description": "c)" + std::to_string(i) + "\"}");
  return R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"role": "AXGroup", "id": "header", "children": [)" +
         children + "]}]}";
}

// expected lists child indices in the order they must be returned, and rangedCalls is how many
// partial reads of the child list that may take.
struct EndCase {
  int children;
  std::vector<int> expected;
  long rangedCalls;
};

class EndChildren : public testing::TestWithParam<EndCase> {};

TEST_P(EndChildren, FetchesTheFirstAndLastTwelve) {
  const auto& c = GetParam();
  auto tree = SimAXTree::fromJSON(withChildren(c.children));
  AXAccess access(*tree);
  auto got = access.endChildren(tree->byID("header"), 12);
  std::vector<int> indices;
  // Dropping the leading "c" turns "c13" into 13. Each of these reads also adds one copy to the
  // tree's counts, which the last check of this test relies on.
  for (const auto& e : got) indices.push_back(std::stoi(access.string(e, "AXDescription").substr(1)));
  EXPECT_EQ(indices, c.expected);
  EXPECT_EQ(tree->counts().of(Call::ranged), c.rangedCalls);
  EXPECT_EQ(tree->counts().of(Call::copy), static_cast<long>(c.expected.size()));  // only the descriptions above
}

// Both ends are included, so span(18, 29) has twelve entries. A start above the end gives an empty
// list.
std::vector<int> span(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// With 30 children the two groups of twelve leave out indices 12 to 17.
std::vector<int> ends30() {
  auto v = span(0, 11);
  auto tail = span(18, 29);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// 24 is the largest count where the two ends cover everything, so one read is enough. At 25 the
// ends separate, only index 12 is skipped and two reads are needed. An empty element needs no
// ranged read. The counts must differ from one another because they form the test names.
INSTANTIATE_TEST_SUITE_P(Reader, EndChildren,
                         testing::Values(EndCase{30, ends30(), 2},
                                         EndCase{25,
                                                 [] {
                                                   auto v = span(0, 11);
                                                   auto t = span(13, 24);
                                                   v.insert(v.end(), t.begin(), t.end());
                                                   return v;
                                                 }(),
                                                 2},
                                         EndCase{24, span(0, 23), 1}, EndCase{3, span(0, 2), 1}, EndCase{0, {}, 0}),
                         [](const auto& info) { return "of" + std::to_string(info.param.children); });

TEST(ReaderValues, AFailedAttributeIsAbsentInItsPlaceWhetherBatchedOrNot) {
  // The same four attributes are read once through a working batch call and once with that call
  // failing, and the results must be identical.
  for (bool batchFails : {false, true}) {
    SCOPED_TRACE(batchFails ? "batch fails" : "batch works");
    auto tree = SimAXTree::fromJSON(std::string(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
      "windows": [{"id": "r", "description": "Verse", "fail": ["AXHelp"], "frame": [1, 2, 3, 4], "failMultiple": )") +
                                    (batchFails ? "true" : "false") + "}]}");
    AXAccess access(*tree);
    auto v = access.values(tree->byID("r"), {"AXDescription", "AXHelp", "AXPosition", "AXSize"});
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], ax::Value(std::string("Verse")));
    // The failed attribute keeps its slot as an empty value. Dropping it would shift position and
    // size, and callers that pick results by index would read the wrong attribute.
    EXPECT_FALSE(v[1].has_value());
    EXPECT_EQ(v[2], ax::Value(ax::Point{1, 2}));
    EXPECT_EQ(v[3], ax::Value(ax::Size{3, 4}));
    EXPECT_EQ(tree->counts().of(Call::multiple), 1);
    // When the batch fails, each of the four attributes is copied separately, including the one
    // that fails again. The batch count stays at one, so it is not tried a second time.
    EXPECT_EQ(tree->counts().of(Call::copy), batchFails ? 4 : 0);
  }
}

TEST(ReaderTypedReads, WrongTypesAndHalfRectanglesAreEmpty) {
  auto tree = SimAXTree::fromJSON(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"id": "a", "value": 12, "position": [5, 6]}, {"id": "b", "value": "12", "frame": [1, 2, 3, 4]}]})");
  AXAccess access(*tree);
  // Typed reads do not convert: the number 12 gives an empty string here, and the text "12" gives
  // no number below.
  EXPECT_EQ(access.string(tree->byID("a"), "AXValue"), "");
  EXPECT_EQ(access.number(tree->byID("b"), "AXValue"), std::nullopt);
  // This element has a position but no size, and half a rectangle counts as none.
  EXPECT_EQ(access.frame(tree->byID("a")), std::nullopt);
  EXPECT_EQ(access.frame(tree->byID("b")), (LogicAX::Rect{1, 2, 3, 4}));
  // Position and size swapped: each must unwrap as its own kind.
  EXPECT_EQ(AXAccess::rect(ax::Value(ax::Size{1, 2}), ax::Value(ax::Point{3, 4})), std::nullopt);
  // An element without children gives an empty list, so callers can loop over the result without a
  // check.
  EXPECT_EQ(access.children(tree->byID("a")), ax::Elements{});
}

TEST(ReaderWalk, VisitsThreeLevelsAndPrunesOnlyBelowTheChildTheVisitorChose) {
  auto tree = SimAXTree::fromJSON(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
    {"id": "bar", "children": [
      {"role": "AXGroup", "description": "1", "children": [
        {"role": "AXGroup", "description": "1.1", "children": [
          {"role": "AXGroup", "description": "1.1.1", "children": [{"description": "1.1.1.1"}]}]}]},
      {"role": "AXSlider", "description": "2", "children": [{"description": "2.1"}]},
      {"role": "AXGroup", "description": "3", "children": [{"description": "3.1"}]}]}]})");
  AXAccess access(*tree);
  std::vector<std::string> seen;
  access.walk(tree->byID("bar"), 3, [&](const ax::Element&, const std::string& role, const std::string& d) {
    seen.push_back(d);
    // Returning true skips what lies below this element only. "2" is recorded, "2.1" is not, and
    // the walk continues with "3" and its child.
    return role == "AXSlider";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "1.1", "1.1.1", "2", "3", "3.1"}));
}

struct WindowCase {
  const char* name;
  const char* fixture;
  const char* expectedID;  // nullptr: no window
};

class TracksWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(TracksWindow, ChoosesByTitleSuffixThenTheFallbackWindows) {
  auto tree = SimAXTree::fromJSON(GetParam().fixture);
  AXAccess access(*tree);
  auto window = access.tracksWindow();
  // A null id marks the cases where no window may be chosen; returning here keeps the null pointer
  // from reaching byID.
  if (!GetParam().expectedID) {
    EXPECT_EQ(window, std::nullopt);
    return;
  }
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, tree->byID(GetParam().expectedID));
  // Finding the window also leaves the tree's messaging timeout at 1.5.
  EXPECT_EQ(tree->messagingTimeout(), 1.5);
}

// The order of preference is the window list, then the main window, then the focused one, and each
// candidate must pass the title test. "Song - Tracks - Piano Roll" fails because the suffix is not
// at its end, and a matching description does not replace a title. In the last two cases a
// matching window exists, but the application is absent or no longer running, so the answer is
// still none.
INSTANTIATE_TEST_SUITE_P(
    Reader, TracksWindow,
    testing::Values(
        WindowCase{"fromTheList", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1}, "windows": [
          {"title": "Song - Mixer"}, {"title": "Song - Tracks - Piano Roll"}, {"title": "Song - Tracks", "id": "w"},
          {"title": "Other - Tracks"}]})",
                   "w"},
        WindowCase{"focusedWhenTheListHasNone", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
          "windows": [], "mainWindow": {"title": "Song - Mixer"}, "focusedWindow": {"title": "Song - Tracks", "id": "f"}})",
                   "f"},
        WindowCase{"mainBeforeFocused", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
          "windows": [{"title": "Song - Mixer"}], "mainWindow": {"title": "Song - Tracks", "id": "m"},
          "focusedWindow": {"title": "Other - Tracks", "id": "f"}})",
                   "m"},
        WindowCase{"listBeforeMain", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
          "windows": [{"title": "Song - Tracks", "id": "w"}], "mainWindow": {"title": "Other - Tracks", "id": "m"}})",
                   "w"},
        WindowCase{"untitledWindowsOnly", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
          "windows": [{"role": "AXWindow"}, {"description": "Song - Tracks"}]})",
                   nullptr},
        WindowCase{"dawNotRunning", R"({"windows": [{"title": "Song - Tracks"}]})", nullptr},
        WindowCase{"dawQuit", R"({"application": {"bundleID": "com.apple.logic10", "pid": 1, "running": false},
          "windows": [{"title": "Song - Tracks"}]})",
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
