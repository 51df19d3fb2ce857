// The onboarding checklist: what each row says as the state changes, refreshed by its own one-second timer, and
// the pairing code a person asks for.

#include "server/device_keys.h"
#include "shell/qr_code.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::testing_shell;

namespace {

using Accessory = WelcomeModel::Accessory;

// Checks WelcomeModel on simulated time, over the fixture's server, controller and fake relay.
// CaptureAccess plays the screen recording permission: tests set whether it is allowed, and it
// counts the requests. WelcomeWorld builds the model and counts its onChange calls, which is how a
// window would learn that it must redraw. The model notices most outside changes on its one-second
// refresh, so tests change a fake, advance the loop and then read the steps: 0 is the DAW, 1 the
// regions, 2 the track colours and 3 the watch.
struct CaptureAccess final : ScreenCaptureAccess {
  bool preflight() const override { return allowed; }
  void request() override { ++requests; }
  bool allowed = false;
  int requests = 0;
};

// The model comes last among the members, so it is destroyed before capture and changes, which it
// uses. It is held by pointer so that a test can free it while the relay still holds its callback.
struct WelcomeWorld : ShellWorld {
  CaptureAccess capture;
  int changes = 0;
  std::unique_ptr<WelcomeModel> model;

  // `permissions`: the system has Accessibility and Screen Recording permissions to ask for (a Mac).
  explicit WelcomeWorld(bool permissions = false) {
    // Null permission sources tell the model that the system has no such permission, as opposed to
    // one that has not been given.
    model = std::make_unique<WelcomeModel>(
        WelcomeModel::Sources{loop, controller, server, relay, permissions ? &sim.trust : nullptr,
                              permissions ? &capture : nullptr, "Studio", nullptr, nullptr});
    model->onChange = [this] { ++changes; };
  }
  // Works the steps out again on every call. An index past the end throws instead of reading stray
  // memory.
  WelcomeModel::Step step(std::size_t i) const { return model->steps().at(i); }
};

}  // namespace

TEST(WelcomeModel, LogicRowFollowsTheDawOnTheTimer) {
  WelcomeWorld w;
  w.loop.advance(1);
  EXPECT_EQ(w.step(0), (WelcomeModel::Step{false, "Logic Pro", "Open Logic Pro", Accessory::none, true}));

  w.sim.workspace.launch(kLogicID);
  // The launch shows in the row once the timer has run. An open application alone does not
  // complete the step; that takes the surface being online.
  w.loop.advance(1);
  EXPECT_EQ(w.step(0).detail, "Waiting for Logic Pro to find Kestrova\u2026");
  EXPECT_FALSE(w.step(0).done);

  w.bringOnline();
  EXPECT_EQ(w.step(0).detail, "Connected");
  EXPECT_TRUE(w.step(0).done);
  EXPECT_GT(w.changes, 0);
}

TEST(WelcomeModel, TheFirstStepNamesTheDawFound) {
  WelcomeWorld w;
  // Set directly, with no simulated application, to show that both the title and the hint take
  // their name from the controller.
  w.controller.daw = Controller::DAW::ardour;
  w.loop.advance(1);
  EXPECT_EQ(w.step(0),
            (WelcomeModel::Step{false, "Ardour", "Waiting for Ardour to find Kestrova\u2026", Accessory::none, true}));
}

TEST(WelcomeModel, WhereNoApplicationCanBeSeenTheDawRowSaysHowToConnectOne) {
  WelcomeWorld w;
  w.sim.workspace.blind = true;
  w.loop.advance(1);
  EXPECT_EQ(w.step(0), (WelcomeModel::Step{false, "Your DAW",
                                           "In your DAW, add a Mackie Control surface and connect its input and "
                                           "output to \u201CKestrova\u201D.",
                                           Accessory::none, true}));
  // With applications out of sight, the surface being online is enough to complete the step, and
  // the title stays general.
  w.mcu.online = true;
  w.loop.advance(1);
  EXPECT_EQ(w.step(0), (WelcomeModel::Step{true, "Your DAW", "Connected", Accessory::none, true}));
  EXPECT_EQ(w.model->footer(), "Kestrova Link keeps running with its icon in the panel, and opens when you log in.");
}

TEST(WelcomeModel, WatchRowIsConnectedFor30SecondsAfterARequest) {
  WelcomeWorld w;
  w.loop.advance(1);
  EXPECT_EQ(w.step(3),
            (WelcomeModel::Step{false, "Apple Watch", "Open Kestrova on your watch and choose \u201CStudio\u201D.",
                                Accessory::useCode, true}));
  w.watchAsks();
  w.loop.advance(10);
  EXPECT_EQ(w.step(3), (WelcomeModel::Step{true, "Apple Watch", "Connected", Accessory::none, true}));
  // 10 + 21 = 31 seconds after the request, so the step is undone again and the hint returns.
  w.loop.advance(21);
  EXPECT_FALSE(w.step(3).done);
  EXPECT_EQ(w.step(3).detail, "Open Kestrova on your watch and choose \u201CStudio\u201D.");
}

TEST(WelcomeModel, TheBrowserPageAloneDoesNotTickTheWatchStep) {
  WelcomeWorld w;
  w.loop.advance(1);
  // The from=page parameter marks these requests as the browser page's. They count for watchActive
  // but not for this step, which needs a request without it.
  w.ask("GET", "/state?from=page");
  w.ask("POST", "/do?c=play&from=page");
  w.loop.advance(1);
  EXPECT_FALSE(w.step(3).done);
  EXPECT_TRUE(w.server.watchActive());  // the page still keeps the DAW read
  w.watchAsks();
  w.loop.advance(1);
  EXPECT_TRUE(w.step(3).done);
}

TEST(WelcomeModel, UseACodeIsDisabledWhileAskingThenShowsTheCodeUntilAWatchArrives) {
  struct Case {
    const char* name;
    std::optional<std::string> received;
    std::string shown;
  };
  for (const Case& c :
       {Case{"no relay or refused", std::nullopt, "No connection"}, Case{"a code", std::string("ABCDEF"), "ABC DEF"}}) {
    SCOPED_TRACE(c.name);
    WelcomeWorld w;
    w.loop.advance(1);
    w.model->newCode();
    w.model->newCode();  // a second press while busy asks nothing more
    ASSERT_EQ(w.relay.pending.size(), 1u);
    EXPECT_EQ(w.step(3).accessory, Accessory::useCode);
    // While the answer is pending the button stays in place but disabled, and there is no code
    // block yet.
    EXPECT_FALSE(w.step(3).enabled);
    EXPECT_FALSE(w.model->codeBlock());

    // The fake relay calls the stored callback at once, so the result can be read without
    // advancing the loop.
    w.relay.answer(c.received);
    EXPECT_EQ(w.model->codeBlock(), c.shown);
    EXPECT_EQ(w.step(3).accessory, Accessory::none);  // the button stays away while a code is shown
    w.loop.advance(5);
    EXPECT_EQ(w.model->codeBlock(), c.shown);

    // A request from the watch ends the need for a code. The next refresh clears the shown text,
    // and that holds for "No connection" as well as for a code.
    w.watchAsks();
    w.loop.advance(1);
    EXPECT_FALSE(w.model->codeBlock());
    EXPECT_FALSE(w.model->code);
  }
}

TEST(WelcomeModel, ACodeArrivingAfterTheModelIsGoneIsDropped) {
  WelcomeWorld w;
  w.model->newCode();
  ASSERT_EQ(w.relay.pending.size(), 1u);
  // Taken before the model goes. The counter belongs to the world, so it can still be read
  // afterwards.
  const int changes = w.changes;
  w.model.reset();
  // The relay still holds the callback the model gave it, and calling it now must have no effect.
  w.relay.answer(std::string("ABCDEF"));
  w.loop.advance(2);
  // The answer reached nothing: a callback into the freed model would have reported a change (and the
  // sanitizer build would stop on the freed memory).
  EXPECT_TRUE(w.relay.pending.empty());
  EXPECT_EQ(w.changes, changes);
}

TEST(WelcomeModel, CodesShowTheirFirstAndLastThreeCharacters) {
  struct Case {
    std::string code, shown;
  };
  for (const Case& c : {Case{"ABCDEF", "ABC DEF"}, Case{"ABCD", "ABC BCD"},
                        Case{"\u00C4BCDE\u00DF", "\u00C4BC DE\u00DF"}, Case{"AB", "AB AB"}, Case{"", " "}}) {
    EXPECT_EQ(WelcomeModel::displayCode(c.code), c.shown) << c.code;
  }
}

TEST(WelcomeModel, PermissionRowsAskWhereTheSystemHasThePermissionAndExplainWhereItHasNot) {
  WelcomeWorld onLinux;
  onLinux.loop.advance(1);
  // Steps 1 and 2 are the permission rows. Without the permission they stay undone and offer no
  // button, only an explanation.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(onLinux.step(i).done);
    EXPECT_EQ(onLinux.step(i).accessory, Accessory::none);
    EXPECT_NE(onLinux.step(i).detail.find("on a Mac"), std::string::npos);
  }

  WelcomeWorld mac(true);
  mac.loop.advance(1);
  EXPECT_EQ(mac.step(1).accessory, Accessory::allowAccess);
  EXPECT_EQ(mac.step(2).accessory, Accessory::allowColors);
  // Each button must reach its own permission object, once.
  mac.model->allowAccess();
  mac.model->allowColors();
  EXPECT_EQ(mac.sim.trust.prompts, 1);
  EXPECT_EQ(mac.capture.requests, 1);

  mac.sim.trust.trusted = true;
  mac.capture.allowed = true;
  // Granting happens outside the model, which is not told; it finds the new state on its next
  // refresh.
  mac.loop.advance(1);
  EXPECT_EQ(mac.step(1), (WelcomeModel::Step{true, "Show your regions", "Allowed", Accessory::none, true}));
  EXPECT_EQ(mac.step(2), (WelcomeModel::Step{true, "Show your track colours", "Allowed", Accessory::none, true}));
}

TEST(WelcomeModel, WithTheRelayOnThePageCodeOpensThePageThroughTheRelay) {
  WelcomeWorld w;
  ASSERT_TRUE(w.server.listen(0));
  // The server is listening too, so this shows that a page on the relay is preferred to the local
  // address.
  w.relay.relayPage = "https://relay.example/app/";
  w.model->togglePageCode();
  // Compares the modules with a fresh encoding of the expected link, so any other address or key
  // would show as a difference.
  EXPECT_EQ(w.model->pageCode()->dark,
            encodeQr("https://relay.example/app/#k=" + std::string(testing_server::kKey))->dark);
  EXPECT_EQ(w.model->pageAddress(), "https://relay.example/app/");
}

TEST(WelcomeModel, ThePageCodeIsShownOnlyOnRequestAndFollowsTheAddress) {
  WelcomeWorld w;
  w.loop.advance(1);
  EXPECT_FALSE(w.model->showingPageCode);

  // Asked for before the server listens: nothing to show yet, and the window says so.
  int changes = w.changes;
  w.model->togglePageCode();
  EXPECT_TRUE(w.model->showingPageCode);
  EXPECT_GT(w.changes, changes);
  EXPECT_FALSE(w.model->pageCode());

  // Once there is an address, the next refresh redraws without another press.
  ASSERT_TRUE(w.server.listen(0));
  const std::string port = std::to_string(*w.server.boundPort());
  changes = w.changes;
  w.loop.advance(1);
  EXPECT_GT(w.changes, changes);
  const auto code = w.model->pageCode();
  ASSERT_TRUE(code);
  // The code carries the key; the text beside it does not.
  EXPECT_EQ(code->dark, encodeQr("http://192.168.1.20:" + port + "/app/#k=" + testing_server::kKey)->dark);
  EXPECT_EQ(w.model->pageAddress(), "http://192.168.1.20:" + port + "/app/");

  // A new address on the network is a new code, redrawn on its own.
  w.server.addressLookup = [] { return std::string("10.0.0.7"); };
  changes = w.changes;
  // Long enough for the server to look its address up again and for the model to refresh after
  // that.
  w.loop.advance(WelcomeModel::refreshInterval + Server::ipRefresh);
  EXPECT_GT(w.changes, changes);
  EXPECT_EQ(w.model->pageCode()->dark, encodeQr("http://10.0.0.7:" + port + "/app/#k=" + testing_server::kKey)->dark);

  // Closing the window puts it away; a hidden code causes no redraws, even when the address moves.
  w.model->hidePageCode();
  EXPECT_FALSE(w.model->showingPageCode);
  w.server.addressLookup = [] { return std::string("10.0.0.8"); };
  changes = w.changes;
  // Hiding what is already hidden must report nothing. The count is taken before this call, so a
  // needless change would show.
  w.model->hidePageCode();
  w.loop.advance(WelcomeModel::refreshInterval + Server::ipRefresh);
  EXPECT_EQ(w.changes, changes);
}

TEST(WelcomeModel, PairedBrowsersAreListedAndForgottenAndANewKeyIsOnlyOffered) {
  WelcomeWorld w;
  DeviceKeys devices;
  w.server.devices = &devices;
  int newKeys = 0;
  // Whether a new key is offered depends on the server having an onNewKey handler, set just below.
  EXPECT_FALSE(w.model->canMakeNewKey()) << "the program offers it; a server without it has none";
  w.server.onNewKey = [&] { ++newKeys; };
  w.loop.setWallNow(1'800'000'000);
  const std::string key = devices.add("Firefox", "192.168.1.66", 1'800'000'000)->key;
  // Starts the count afresh, so that a change seen after the next second comes from the newly
  // paired browser.
  w.changes = 0;
  w.loop.advance(1);
  EXPECT_GT(w.changes, 0) << "a newly paired browser redraws the window";
  const auto listed = w.model->browsers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Firefox");
  // Checks only the start, because a date follows it. The text must not contain the browser's key
  // either, as the loop below checks.
  EXPECT_EQ(listed[0].detail.rfind("192.168.1.66, paired ", 0), 0u) << listed[0].detail;
  EXPECT_NE(listed[0].detail.find("not seen since"), std::string::npos);
  for (const auto& b : listed) EXPECT_EQ(b.detail.find(key), std::string::npos);

  w.model->forget("Firefox");
  EXPECT_TRUE(w.model->browsers().empty());
  // Forgetting removes the key itself and not just the row, so a lookup with it finds nothing.
  EXPECT_EQ(devices.find(key), nullptr);

  ASSERT_TRUE(w.model->canMakeNewKey());
  w.model->newKey();
  // The model makes no key of its own: it calls the server's handler, exactly once for a press.
  EXPECT_EQ(newKeys, 1);
}
