// Menu items found in the DAW's menu bar, pressing them, and selecting a track through the header list.

#include <gtest/gtest.h>

#include "reader/ax_logic_menu.h"
#include "reader_rig.h"

namespace kestrova {
namespace {

using test::ReaderRig;

// Checks how AXLogicMenu finds and presses items in a simulated menu bar, and how the reader
// selects a track. Each MenuCase row becomes a test of its own: its menus text is wrapped into a
// whole fixture, loaded as a tree and searched with find(), and the title found is compared with
// the expected one. The later tests load a fixture file and look at what was pressed or written in
// the tree. Selection runs on the reader's worker, so its effects are checked after a drain or a
// read.
struct MenuCase {
  const char* name;
  const char* menus;  // the fixture's "menus" list
  const char* menu;
  const char* prefix;
  // Texts that rule an item out wherever they stand in its title, even inside a word: "for"
  // rejects "Create Marker Uniformly".
  std::vector<std::string> skipping;
  // True accepts an item that is switched off. False turns a first match that is off, or whose
  // AXEnabled cannot be read, into no result.
  bool evenIfOff;
  std::optional<std::string> title;
};

class MenuFind : public testing::TestWithParam<MenuCase> {};

TEST_P(MenuFind, FirstMatchingItemDecides) {
  const auto& c = GetParam();
  auto tree = SimAXTree::fromJSON(std::string(R"({"application": {"bundleID": "com.apple.logic10", "pid": 1},
                                                  "menus": )") +
                                  c.menus + "}");
  AXLogicMenu menu(*tree);
  auto item = menu.find(c.menu, c.prefix, c.skipping, c.evenIfOff);
  EXPECT_EQ(item ? std::optional(item->title) : std::nullopt, c.title);
}

// The first title with the prefix and no skipped text ends the search: in firstMatchSwitchedOff
// "Undo Move" is off, so nothing is found although "Undo Cut" follows. A menu without a match does
// not end it, so the second "Edit" menu still yields "Redo Cut".
INSTANTIATE_TEST_SUITE_P(
    Reader, MenuFind,
    testing::Values(
        MenuCase{"undoSkipsHistory",
                 R"([{"title": "Edit", "items": [{"title": "Undo History"}, {"title": "Undo Move Region"}]}])",
                 "Edit",
                 "Undo",
                 {"History"},
                 false,
                 "Undo Move Region"},
        MenuCase{"firstMatchSwitchedOff",
                 R"([{"title": "Edit", "items": [{"title": "Undo Move", "enabled": false}, {"title": "Undo Cut"}]}])",
                 "Edit",
                 "Undo",
                 {"History"},
                 false,
                 std::nullopt},
        MenuCase{"enabledUnreadable",
                 R"([{"title": "Edit", "items": [{"title": "Undo Move", "fail": ["AXEnabled"]}]}])",
                 "Edit",
                 "Undo",
                 {},
                 false,
                 std::nullopt},
        MenuCase{"switchedOffButWanted",
                 R"([{"title": "Navigate", "items": [{"title": "Create Marker", "enabled": false}]}])",
                 "Navigate",
                 "Create Marker",
                 {"for", "Without"},
                 true,
                 "Create Marker"},
        MenuCase{"skipWordInsideAWord",
                 R"([{"title": "Navigate", "items": [{"title": "Create Marker Uniformly"},
                     {"title": "Create Marker Without Rounding"}, {"title": "Create Marker"}]
}])",
                 "Navigate",
                 "Create Marker",
                 {"for", "Without"},
                 true,
                 "Create Marker"},
        MenuCase{
            "secondMenuWithTheSameTitle",
            R"([{"title": "Edit", "items": [{"title": "Cut"}]}, {"title": "Edit", "items": [{"title": "Redo Cut"}]}])",
            "Edit",
            "Redo",
            {},
            false,
            "Redo Cut"},
        MenuCase{"caseMatters",
                 R"([{"title": "edit", "items": [{"title": "Undo"}]},
                                   {"title": "Edit", "items": [{"title": "undo"}]}])",
                 "Edit",
                 "Undo",
                 {},
                 false,
                 std::nullopt},
        MenuCase{"untitledItemsPassed",
                 R"([{"title": "Edit", "items": [{"role": "AXMenuItem"}, {"title": "Undo"}]}])",
                 "Edit",
                 "Undo",
                 {},
                 false,
                 "Undo"},
        MenuCase{"noMenuBar", "null", "Edit", "Undo", {}, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderMenu, NothingWhenTheDAWIsNotRunningAndPressingReachesTheItem) {
  auto rig = ReaderRig::file("tracks_window.json");
  AXLogicMenu menu(*rig.tree);
  auto item = menu.find("Navigate", "Delete Marker at Playhead Position", {}, true);
  ASSERT_TRUE(item);
  EXPECT_TRUE(menu.press(*item));
  EXPECT_EQ(rig.tree->pressed(), (std::vector<std::string>{"Delete Marker at Playhead Position"}));

  rig.tree->setRunning(false);
  EXPECT_FALSE(menu.find("Edit", "Undo", {"History"}, false));
  // The item was found while the DAW ran; holding on to it is not enough once the DAW has stopped.
  EXPECT_FALSE(menu.press(*item));
}

TEST(ReaderSelect, SelectsTheHeaderCarryingTheNumberAndNothingElse) {
  auto rig = ReaderRig::file("tracks_window.json");
  rig.ax.select(70);
  // Without this wait the count below could be taken before the worker had handled the selection.
  rig.drain();
  EXPECT_EQ(rig.tree->counts().of(SimAXTree::Call::set), 0);

  rig.ax.select(3);
  rig.drain();
  // The count runs on from the start of the test, so 1 also means that the request for track 70
  // wrote nothing.
  EXPECT_EQ(rig.tree->counts().of(SimAXTree::Call::set), 1);
  EXPECT_EQ(rig.tree->peek(rig.tree->byID("keys"), "AXSelected"), ax::Value(true));

  rig.ax.select(1);
  auto read = rig.read();  // queued behind the selection, so it sees it
  ASSERT_TRUE(read && *read);
  std::vector<int> selected;
  for (const auto& t : (*read)->tracks)
    if (t.selected) selected.push_back(t.n);
  // Track 5's first header was selected in the fixture and the selection wrote every header of the list anew.
  EXPECT_EQ(selected, (std::vector<int>{1}));
}

}  // namespace
}  // namespace kestrova
