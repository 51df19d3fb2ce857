// The shell's start: what a launch starts and shows, in which order, and the icon kept current every second.

#include "shell_fixture.h"

#include "platform/service_advertiser.h"
#include "support/temp_home.h"
#include "surface/buttons.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::testing_shell;

// Starts a Shell over the simulated parts of ShellWorld and checks what a launch sets in motion:
// the login item, the relay, the announcements, the status item and the onboarding window. The
// tests that start a shell prepare the fakes and the Parts first, because the shell is built from
// them, then call start and read what the fakes recorded. Time is simulated, so a periodic refresh
// happens only when a test advances the loop. The tables of launches hold the rules for which
// flags suppress which effects.
TEST(ShellStart, LaunchKindDecidesLoginItemAndOnboarding) {
  struct Case {
    const char* name;
    Launch launch;
    bool registers, welcome;
  };
  // The login item is registered only on a desktop with neither a set port nor a demo. The window
  // needs a desktop too; a login start, a set port or noWelcome holds it back, and forceWelcome
  // overrides the first two here.
  const Case cases[] = {
      {"first start on a desktop", {.desktop = true}, true, true},
      {"login launch", {.desktop = true, .atLogin = true}, true, false},
      {"KESTROVA_PORT set", {.desktop = true, .portSet = true}, false, false},
      {"NoWelcome", {.desktop = true, .noWelcome = true}, true, false},
      {"--welcome with KESTROVA_PORT", {.desktop = true, .portSet = true, .forceWelcome = true}, false, true},
      {"--welcome at login", {.desktop = true, .atLogin = true, .forceWelcome = true}, true, true},
      {"no display", {.desktop = false}, false, false},
      {"demo", {.desktop = true, .demo = true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld w;
    Shell shell(w.parts(c.launch.desktop ? &w.ui : nullptr));
    shell.start(c.launch);
    EXPECT_EQ(w.login.on, c.registers);
    EXPECT_EQ(w.ui.welcomes(), c.welcome ? 1 : 0);
    EXPECT_EQ(shell.welcome() != nullptr, c.welcome);
    // The relay starts once in every case, even with no display and no widgets.
    EXPECT_EQ(w.relay.starts, 1);
  }
}

TEST(ShellStart, PartsStartInOrderAndTheStatusItemComesBeforeTheWindow) {
  ShellWorld w;
  std::vector<std::string> order;
  w.relay.pending.clear();
  Shell::Parts parts = w.parts(&w.ui);
  // The checks sit inside the hook because they concern the moment it runs; after start the counts
  // would no longer tell the order.
  parts.startPairing = [&] {
    order.push_back("pairing");
    EXPECT_EQ(w.relay.starts, 1) << "the relay starts before the pairing announcer";
    EXPECT_TRUE(w.ui.calls.empty()) << "and both before the status item";
  };
  Shell shell(parts);
  shell.start({.desktop = true});
  EXPECT_EQ(order, std::vector<std::string>{"pairing"});
  // RecordingUI folds refreshes that follow one another into one entry, so this list does not
  // depend on how often the icon was refreshed.
  EXPECT_EQ(w.ui.calls, (std::vector<std::string>{"status item", "refresh", "welcome"}));
  ASSERT_TRUE(w.ui.shown);
  EXPECT_EQ(w.ui.shown, shell.welcome());
}

TEST(ShellStart, TheRelayStartsAfterTheControllerAndTheServer) {
  kestrova::test::TempHome home;
  home.setVariable("KESTROVA_PORT", "0");  // a free port for the server the shell starts
  ShellWorld w;
  bool refused = false;  // a taken port: the server started and said so
  w.server.notice = [&](std::string_view) { refused = true; };
  bool checked = false;
  // Called from within the relay's start, so it sees the controller and the server as they are at
  // that moment.
  w.relay.onStart = [&] {
    checked = true;
    EXPECT_TRUE(w.controller.reader) << "the controller has started";
    EXPECT_TRUE(w.server.listening() || refused) << "the server has started";
  };
  Shell shell(w.parts(nullptr));
  // Both must be idle before the start, or the checks in the callback would prove nothing about
  // order.
  ASSERT_FALSE(w.controller.reader);
  ASSERT_FALSE(w.server.listening());
  shell.start({});
  // Without this, a shell that never started the relay would pass, as the expectations in the
  // callback would not run.
  EXPECT_TRUE(checked);
}

TEST(ShellStart, AnEnabledLoginItemIsLeftAloneAndARefusalIsIgnored) {
  for (bool refuse : {false, true}) {
    ShellWorld w;
    // Two worlds: an item already on, which must see no enable call, and one that is off and
    // refuses, which must see exactly one attempt.
    w.login.on = !refuse;
    w.login.refuse = refuse;
    Shell shell(w.parts(&w.ui));
    shell.start({.desktop = true});
    EXPECT_EQ(w.login.enables, refuse ? 1 : 0);
    EXPECT_EQ(w.ui.welcomes(), 1) << "a failed registration does not stop the start";
  }
}

TEST(ShellStart, DemosAndDevelopmentRunsStandAloneAndAStartAtLoginShowsNoRunningCopy) {
  struct Case {
    const char* name;
    Launch launch;
    bool alone, reopens;
  };
  // A demo or a set port makes a launch stand alone. Only a login start without forceWelcome
  // leaves a running copy's window closed.
  const Case cases[] = {
      {"desktop launch", {.desktop = true}, false, true},
      {"login launch", {.desktop = true, .atLogin = true}, false, false},
      {"--welcome at login", {.desktop = true, .atLogin = true, .forceWelcome = true}, false, true},
      {"demo", {.desktop = true, .demo = true}, true, true},
      {"KESTROVA_PORT set", {.desktop = true, .portSet = true}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.launch.standsAlone(), c.alone) << c.name;
    EXPECT_EQ(c.launch.reopensRunning(), c.reopens) << c.name;
  }
}

TEST(ShellStart, ALoginItemThatStartsAnotherCopyIsPointedAtThisOne) {
  struct Case {
    const char* name;
    Launch launch;
    int enables;
  };
  const Case cases[] = {
      {"desktop launch", {.desktop = true}, 1},
      {"login launch", {.desktop = true, .atLogin = true}, 1},
      {"demo", {.desktop = true, .demo = true}, 0},
      {"KESTROVA_PORT set", {.desktop = true, .portSet = true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld w;
    // On but stale: being on is not enough to be left alone. One enable call is expected to clear
    // the mark, while a demo or a set port must leave the item as it was.
    w.login.on = true;
    w.login.stale = true;
    Shell shell(w.parts(&w.ui));
    shell.start(c.launch);
    EXPECT_EQ(w.login.enables, c.enables);
    EXPECT_EQ(w.login.stale, c.enables == 0);
  }
}

TEST(ShellStart, SetUpShowsTheSameWindowEvenWithNoWelcome) {
  ShellWorld w;
  Shell shell(w.parts(&w.ui));
  shell.start({.desktop = true, .noWelcome = true});
  // noWelcome holds back only the window that the start itself would open; the menu's action still
  // works.
  EXPECT_EQ(w.ui.welcomes(), 0);
  shell.menu().perform(MenuRow::Action::showWelcome);
  WelcomeModel* first = shell.welcome();
  shell.menu().perform(MenuRow::Action::showWelcome);
  // The widgets are asked to show the window each time, but with the one model, so its state
  // survives a second opening.
  EXPECT_EQ(w.ui.welcomes(), 2);
  EXPECT_EQ(shell.welcome(), first);
  shell.menu().perform(MenuRow::Action::quit);
  EXPECT_TRUE(w.quit);
}

TEST(ShellStart, IconReturnsFromRecordingWithinASecond) {
  ShellWorld w;
  w.sim.workspace.launch(kLogicID);
  Shell shell(w.parts(&w.ui));
  // The set port keeps the login item and the onboarding window out of this test.
  shell.start({.desktop = true, .portSet = true});
  // Gives the simulated DAW, launched before the shell, time to find the surface.
  w.loop.advance(3);
  ASSERT_TRUE(w.mcu.online);
  EXPECT_EQ(w.ui.icon, StatusIcon::online);
  EXPECT_EQ(w.ui.rows.front().text, "Logic Pro: connected");

  // Recording needs both the record and the play light. Below only record goes dark, and with play
  // still lit the icon must fall back to online.
  w.daw.setLight(button::record, 0x7F);
  w.daw.setLight(button::play, 0x7F);
  w.loop.advance(1);
  EXPECT_EQ(w.ui.icon, StatusIcon::recording);
  w.daw.setLight(button::record, 0);
  w.loop.advance(1);
  EXPECT_EQ(w.ui.icon, StatusIcon::online);
}

namespace {

// Keeps every published name but only the latest list of services. A withdrawal empties the list
// and leaves the names, so names also counts the publications.
class RecordingAdvertiser final : public ServiceAdvertiser {
 public:
  void publish(const std::string& name, std::vector<AdvertisedService> services) override {
    names.push_back(name);
    published = std::move(services);
  }
  void withdraw() override { published.clear(); }

  std::vector<std::string> names;
  std::vector<AdvertisedService> published;
};

}  // namespace

TEST(ShellStart, AnnouncesTheWatchServerAndTheBrowserPageOnTheListeningPort) {
  ShellWorld w;
  // Listening on port 0 lets the system choose a free port. It is done before the start so that
  // the expected port is known.
  ASSERT_TRUE(w.server.listen(0));
  const std::uint16_t port = *w.server.boundPort();
  RecordingAdvertiser advertiser;
  Shell::Parts parts = w.parts(nullptr);
  parts.advertiser = &advertiser;
  Shell shell(parts);
  shell.start({});
  // One entry means one publication, under the computer name that ShellWorld::parts passes in.
  EXPECT_EQ(advertiser.names, std::vector<std::string>{"Studio"});
  ASSERT_EQ(advertiser.published.size(), 2u);
  EXPECT_EQ(advertiser.published[0].type, "_kestrova._tcp");
  EXPECT_EQ(advertiser.published[0].port, port);
  EXPECT_EQ(advertiser.published[0].txt, (std::vector<std::string>{"proto=1", "name=Studio"}));
  EXPECT_EQ(advertiser.published[1].type, "_http._tcp");
  EXPECT_EQ(advertiser.published[1].port, port);
  EXPECT_EQ(advertiser.published[1].txt, std::vector<std::string>{"path=/app/"});
}

TEST(ShellStart, WithoutATrayTheWindowHasQuitAndOpenAtLoginAndSaysSoOnce) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    ShellWorld w;
    w.ui.tray = tray;
    w.login.on = true;
    Shell shell(w.parts(&w.ui));
    shell.start({.desktop = true});
    // Five seconds of refreshes and a second opening of the window must not repeat the notice
    // about the missing tray.
    w.loop.advance(5);
    shell.showWelcome();
    EXPECT_EQ(w.notices.size(), tray ? 0u : 1u);
    WelcomeModel& model = *shell.welcome();
    EXPECT_EQ(model.hasWindowControls(), !tray);
    // The rest concerns the window's own controls, which exist only without a tray.
    if (tray) continue;
    EXPECT_NE(w.notices.front().find("Quit and Open at Login are in the Kestrova Link window"), std::string::npos);
    EXPECT_TRUE(model.openAtLogin);

    int changes = 0;
    model.onChange = [&] { ++changes; };
    model.toggleLogin();
    EXPECT_FALSE(w.login.on);
    EXPECT_FALSE(model.openAtLogin);
    // A refused change still tells the window, whose check box has flipped itself.
    w.login.refuse = true;
    changes = 0;
    model.toggleLogin();
    EXPECT_FALSE(model.openAtLogin);
    EXPECT_EQ(changes, 1);
    // The window's Quit ends in the same callback from Parts as the menu's.
    model.quit();
    EXPECT_TRUE(w.quit);
  }
}
