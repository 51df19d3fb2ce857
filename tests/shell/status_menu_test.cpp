// The status item's menu rows and icon, read from the state the way the person sees them.

#include "shell_fixture.h"

#include "surface/buttons.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::testing_shell;

namespace {

using Row = MenuRow;
// Compares the rows and the icon with the state they are read from, with no shell running. The
// helpers build expected rows, and rows are compared whole: kind, text, action, check mark and
// key. The tests set the controller, server, relay, trust and login item directly, then ask a
// StatusMenu for its rows, which it works out from the state at that moment. The icon is tested
// apart, through statusIconFor, which needs only the surface's lights and whether it is online.
Row status(std::string text) { return {Row::Kind::status, std::move(text), Row::Action::none, false, {}}; }
// A default MenuRow serves as the separator, so a change to its default values changes what these
// tests expect.
Row separator() { return {}; }
Row action(std::string text, Row::Action what, bool checked = false, std::string key = {}) {
  return {Row::Kind::action, std::move(text), what, checked, std::move(key)};
}

// Drops separators and actions, which leaves the DAW at index 0, the watch at 1 and the relay at
// 2.
std::vector<std::string> statusTexts(const std::vector<Row>& rows) {
  std::vector<std::string> texts;
  for (const Row& row : rows)
    if (row.kind == Row::Kind::status) texts.push_back(row.text);
  return texts;
}

}  // namespace

TEST(StatusMenu, AConnectedSessionShowsEveryRowInOrder) {
  ShellWorld w;
  w.sim.workspace.launch(kLogicID);
  w.bringOnline();
  w.watchAsks();
  w.relay.isConfigured = w.relay.isConnected = true;
  // An untrusted permission would add an Allow row after the first separator; this list is the
  // menu without it.
  w.sim.trust.trusted = true;
  w.login.on = true;
  EXPECT_EQ(w.menu().rows(), (std::vector<Row>{
                                 status("Logic Pro: connected"),
                                 status("Watch: connected"),
                                 status("Online: your watch finds this computer anywhere"),
                                 separator(),
                                 action("Set Up Kestrova\u2026", Row::Action::showWelcome),
                                 separator(),
                                 action("Open at Login", Row::Action::toggleLogin, true),
                                 separator(),
                                 action("Quit Kestrova Link", Row::Action::quit, false, "q"),
                             }));
}

TEST(StatusMenu, StatusRowsFollowTheDawTheWatchAndTheRelay) {
  struct Case {
    const char* name;
    std::optional<Controller::DAW> daw;
    bool online;
    std::optional<double> watchAgo;  // seconds since the last watch request
    bool relayConfigured, relayConnected;
    std::vector<std::string> expected;
  };
  // The watch limit is exclusive: 29 seconds ago still counts as connected, exactly 30 no longer
  // does. A relay that is not configured reads "Wi-Fi only", and a configured one depends on
  // whether it is connected.
  const Case cases[] = {
      {"nothing running",
       std::nullopt,
       false,
       std::nullopt,
       false,
       false,
       {"Logic Pro isn't open", "Watch: not connected", "Wi-Fi only"}},
      {"Logic waiting",
       Controller::DAW::logic,
       false,
       29.0,
       true,
       false,
       {"Logic Pro: waiting for it to find Kestrova", "Watch: connected", "Going online\u2026"}},
      {"Live waiting",
       Controller::DAW::live,
       false,
       31.0,
       true,
       true,
       {"Ableton Live: waiting for it to find Kestrova", "Watch: not connected",
        "Online: your watch finds this computer anywhere"}},
      {"Live connected, watch exactly 30 s ago",
       Controller::DAW::live,
       true,
       30.0,
       false,
       false,
       {"Ableton Live: connected", "Watch: not connected", "Wi-Fi only"}},
      {"Ardour connected",
       Controller::DAW::ardour,
       true,
       std::nullopt,
       false,
       false,
       {"Ardour: connected", "Watch: not connected", "Wi-Fi only"}},
      {"an unknown Mackie host by its client name",
       Controller::DAW::mackie,
       true,
       std::nullopt,
       false,
       false,
       {"Some Host: connected", "Watch: not connected", "Wi-Fi only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld w;
    // Moves the clock on first, so that a lastWatch up to 31 seconds back does not fall before the
    // simulated start.
    w.loop.advance(100);
    w.controller.daw = c.daw;
    // Only the generic Mackie case takes its name from the client; the other DAWs have fixed names
    // in the row.
    w.controller.dawClient = c.daw == Controller::DAW::mackie ? "Some Host" : "";
    w.mcu.online = c.online;
    // With no value lastWatch keeps its initial state, which stands for a watch that has not been
    // heard.
    if (c.watchAgo) w.server.lastWatch = w.loop.now() - *c.watchAgo;
    w.relay.isConfigured = c.relayConfigured;
    w.relay.isConnected = c.relayConnected;
    EXPECT_EQ(statusTexts(w.menu().rows()), c.expected);
  }
}

TEST(StatusMenu, WhereNoApplicationCanBeSeenTheDawIsKnownOnlyByItsSurface) {
  for (bool online : {false, true}) {
    ShellWorld w;
    // Blind means that running applications cannot be listed. The row then can't claim that a DAW
    // isn't open, so it says "DAW: waiting" until the surface comes online.
    w.sim.workspace.blind = true;
    w.mcu.online = online;
    EXPECT_EQ(statusTexts(w.menu().rows())[0], online ? "DAW: connected" : "DAW: waiting for it to find Kestrova");
  }
}

TEST(StatusMenu, AWatchLastHeard31SecondsAgoIsNotConnected) {
  ShellWorld w;
  w.watchAsks();
  w.loop.advance(29);
  EXPECT_EQ(statusTexts(w.menu().rows())[1], "Watch: connected");
  // 29 + 2 = 31 seconds since the request, past the limit of 30, with nothing but time having
  // changed.
  w.loop.advance(2);
  EXPECT_EQ(statusTexts(w.menu().rows())[1], "Watch: not connected");
}

TEST(StatusMenu, TheAllowRowIsThereOnlyWhileAPermissionCanBeAskedFor) {
  const Row allow = action("Allow Accessibility (for the timeline, tracks and Undo)\u2026", Row::Action::allow);
  struct Case {
    const char* name;
    bool permissionExists, trusted, allowRow;
  };
  for (const Case& c : {Case{"not yet trusted", true, false, true}, Case{"trusted", true, true, false},
                        Case{"no such permission (Linux)", false, false, false}}) {
    SCOPED_TRACE(c.name);
    ShellWorld w;
    w.sim.trust.trusted = c.trusted;
    // Built by hand because ShellWorld::menu always passes the trust object, and one case needs a
    // null pointer for a system without the permission.
    StatusMenu menu(StatusMenu::Sources{
        w.controller, w.server, w.relay, c.permissionExists ? &w.sim.trust : nullptr, w.login, {}, {}});
    const auto rows = menu.rows();
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[3], separator());
    // The Allow row, when present, takes the place of the set-up row and moves it down by one.
    EXPECT_EQ(rows[4], c.allowRow ? allow : action("Set Up Kestrova\u2026", Row::Action::showWelcome));
    menu.perform(Row::Action::allow);
    // With a null trust source the action must do nothing. With one it prompts even if trust is
    // already given: performing it does not depend on the row being shown.
    EXPECT_EQ(w.sim.trust.prompts, c.permissionExists ? 1 : 0);
  }
}

TEST(StatusMenu, OpenAtLoginTogglesAndARefusedChangeShowsTheStateAsItIs) {
  ShellWorld w;
  StatusMenu menu = w.menu();
  // Fetches the rows anew on each call, so the check mark comes from the login item's present
  // state and not from what was last clicked.
  auto loginRow = [&] {
    for (const Row& row : menu.rows())
      if (row.action == Row::Action::toggleLogin) return row;
    return Row{};
  };
  EXPECT_FALSE(loginRow().checked);
  menu.perform(Row::Action::toggleLogin);
  EXPECT_TRUE(loginRow().checked);
  menu.perform(Row::Action::toggleLogin);
  EXPECT_FALSE(loginRow().checked);
  w.login.refuse = true;
  menu.perform(Row::Action::toggleLogin);
  EXPECT_FALSE(loginRow().checked);
  // The first toggle and the refused one each tried to enable; the second turned the item off and
  // is not counted.
  EXPECT_EQ(w.login.enables, 2);
}

TEST(StatusMenu, IconFollowsRecordingAndTheSurface) {
  struct Case {
    bool record, play, online;
    StatusIcon expected;
  };
  // Record and play together mean recording, even with the surface offline. With only one of them
  // lit the icon shows just whether the surface is online.
  for (const Case& c : {Case{true, true, true, StatusIcon::recording}, Case{true, true, false, StatusIcon::recording},
                        Case{true, false, true, StatusIcon::online}, Case{false, true, true, StatusIcon::online},
                        Case{false, false, false, StatusIcon::offline}}) {
    std::array<std::uint8_t, 128> lights{};
    lights[button::record] = c.record ? 0x7F : 0;
    lights[button::play] = c.play ? 0x7F : 0;
    EXPECT_EQ(statusIconFor(lights, c.online), c.expected) << c.record << c.play << c.online;
  }
}
