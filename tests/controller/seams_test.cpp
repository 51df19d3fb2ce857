// The desktop seams: the controller over the Linux stand-ins behaves as with a DAW that is not running and
// services that refuse; the simulated menu bar and workspace follow the rules the real ones do.

#include <gtest/gtest.h>

#include "platform/linux/desktop_services.h"
#include "platform/linux/linux_workspace.h"
#include "reader/logic_ax.h"
#include "support/controller_rig.h"

namespace kestrova {
namespace {

using test::ControllerRig;

TEST(LinuxStandIns, TheControllerFindsNoDAWAndEveryServiceRefusesQuietly) {
  SimLoop loop;
  SimDAW daw(loop);
  MCU mcu(loop, daw.port());
  InertLogicAX ax(loop);
  LinuxWorkspace workspace(loop, MidiApi::none, "/nonexistent");  // no processes to see
  LinuxAccessibilityTrust trust;
  InertDisplaySleep displaySleep;
  InertScreenLock screenLock;
  InertLogicMenu menu;
  // Declared after everything it is given, so it is destroyed first, while the loop and the
  // services still exist.
  Controller controller({loop, mcu, ax, workspace, trust, displaySleep, screenLock, menu});
  controller.watchActive = [] { return true; };

  workspace.start();
  controller.start();
  loop.advance(3);
  EXPECT_FALSE(controller.daw);
  EXPECT_TRUE(mcu.online) << "the surface works without a known DAW";
  EXPECT_EQ(controller.awake, 0u);
  EXPECT_FALSE(controller.screenLocked());
  EXPECT_FALSE(controller.accessTrusted());

  controller.run("open");  // nothing installed that we know of
  controller.run("allow");
  // Starting up has already sent bytes to the surface port; without this they would be mixed with
  // those of the button.
  daw.memory().clearSent();
  controller.run("undo");  // no menu: the surface's Undo button
  // Two note-on messages for note 0x51: velocity 0x7F is the press, velocity 0 the release.
  EXPECT_EQ(daw.memory().sentBytes(), (std::vector<std::uint8_t>{0x90, 0x51, 0x7F, 0x90, 0x51, 0x00}));

  // The inert reader answers every read with nothing, on the loop.
  int answers = 0;
  ax.read([&](std::optional<Project> p) {
    ++answers;
    EXPECT_FALSE(p);
  });
  // Still 0 straight after the call: the callback must not run inside read(), only once the loop
  // turns.
  EXPECT_EQ(answers, 0);
  loop.runReady();
  EXPECT_EQ(answers, 1);
  bool nudged = false;
  // The completion is called although there is no tempo to move, so a caller waiting for it is not
  // left hanging.
  ax.nudgeTempo(3, [&] { nudged = true; });
  loop.runReady();
  EXPECT_TRUE(nudged);
}

// One search through the menus: an item matches if its title starts with prefix and contains none
// of the skipping texts. An empty found means that the search gives nothing.
struct MenuCase {
  const char* what;
  std::vector<SimLogicMenu::Menu> menus;
  const char* menu;
  const char* prefix;
  std::vector<std::string> skipping;
  bool evenIfOff;
  std::optional<std::string> found;
};

// The first match decides. If it is switched off and evenIfOff is false, the search ends there:
// "Undo Typing" blocks "Undo Move". Skipped texts count inside words too, so "for" rules out
// "fork". A second menu with the same title is searched when the first has no match.
TEST(SimLogicMenu, FindsTheFirstMatchingItemByTheDAWsRules) {
  const std::vector<MenuCase> cases = {
      {"skip word",
       {{"Edit", {{"Undo History", true}, {"Undo Move Region", true}}}},
       "Edit",
       "Undo",
       {"History"},
       false,
       "Undo Move Region"},
      {"first match disabled",
       {{"Edit", {{"Undo Typing", false}, {"Undo Move", true}}}},
       "Edit",
       "Undo",
       {},
       false,
       std::nullopt},
      {"disabled but accepted",
       {{"Navigate", {{"Create Marker", false}}}},
       "Navigate",
       "Create Marker",
       {},
       true,
       "Create Marker"},
      {"skip inside a word",
       {{"Navigate", {{"Create Markers fork", true}, {"Create Marker", true}}}},
       "Navigate",
       "Create Marker",
       {"for", "Without"},
       true,
       "Create Marker"},
      {"second menu of the same title",
       {{"Edit", {{"Cut", true}}}, {"Edit", {{"Redo Move", true}}}},
       "Edit",
       "Redo",
       {},
       false,
       "Redo Move"},
      {"wrong menu", {{"Edit", {{"Undo", true}}}}, "Navigate", "Undo", {}, true, std::nullopt},
      {"case matters", {{"Edit", {{"undo", true}}}}, "Edit", "Undo", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SimLogicMenu menu;
    menu.menus = c.menus;
    const auto item = menu.find(c.menu, c.prefix, c.skipping, c.evenIfOff);
    EXPECT_EQ(item ? std::optional<std::string>(item->title) : std::nullopt, c.found) << c.what;
  }
}

// The token stands for the observation: notices arrive as long as it is held and stop once it is
// reset.
TEST(SimWorkspace, NotifiesOnTheLoopWhileTheTokenIsHeld) {
  SimLoop loop;
  SimWorkspace workspace(loop);
  std::vector<std::string> heard;
  auto token = workspace.observe([&](Workspace::Event e, const std::string& id) {
    heard.push_back((e == Workspace::Event::launched ? "+" : "-") + id);
  });
  workspace.launch("a");
  EXPECT_TRUE(heard.empty()) << "delivered later, on the loop";
  loop.runReady();
  // Both calls come before the loop runs, so the second must already find "a" gone, or two notices
  // would be queued.
  workspace.terminate("a");
  workspace.terminate("a");  // not running: no second notice
  loop.runReady();
  EXPECT_EQ(heard, (std::vector<std::string>{"+a", "-a"}));
  token.reset();
  workspace.launch("b");
  loop.runReady();
  // Still the two from before: the launch of "b" came after the token was released.
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
}  // namespace kestrova
