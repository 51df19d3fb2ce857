#pragma once
// The shell over a server, a controller and a simulated DAW on simulated time, with a relay, a login item and
// desktop widgets that tests control and read.

#include "server/server_fixture.h"
#include "shell/relay_link.h"
#include "shell/shell.h"
#include "sim/sim_login_item.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testing_shell {

inline constexpr const char* kLogicID = "com.apple.logic10";

class FakeRelay final : public RelayLink {
 public:
  void start() override {
    ++starts;
    if (onStart) onStart();
  }
  bool configured() const override { return isConfigured; }
  bool connected() const override { return isConnected; }
  void pairingCode(CodeDone done) override { pending.push_back(std::move(done)); }
  std::string pageLink(bool withKey) const override {
    return relayPage.empty() ? relayPage : relayPage + (withKey ? "#k=" + std::string(testing_server::kKey) : "");
  }
  // Answers the oldest code request.
  void answer(std::optional<std::string> code) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(code));
  }

  bool isConfigured = false;
  bool isConnected = false;
  std::string relayPage;  // the page's address on the relay, "" without one
  int starts = 0;
  std::function<void()> onStart;
  std::vector<CodeDone> pending;
};

// Widgets that only record what they were asked to show.
class RecordingUI final : public DesktopUI {
 public:
  void showStatusItem(StatusMenu&) override { calls.push_back("status item"); }
  void refreshStatusItem(StatusIcon i, const std::vector<MenuRow>& r) override {
    if (calls.empty() || calls.back() != "refresh") calls.push_back("refresh");
    icon = i;
    rows = r;
  }
  void showWelcome(WelcomeModel& model) override {
    calls.push_back("welcome");
    shown = &model;
  }
  bool hasTrayHost() const override { return tray; }

  bool tray = true;

  std::vector<std::string> calls;
  std::optional<StatusIcon> icon;
  std::vector<MenuRow> rows;
  WelcomeModel* shown = nullptr;
  int welcomes() const { return static_cast<int>(std::count(calls.begin(), calls.end(), "welcome")); }
};

struct ShellWorld : testing_server::ServerWorld {
  FakeRelay relay;
  SimLoginItem login;
  RecordingUI ui;
  bool quit = false;
  std::vector<std::string> notices;

  ShellWorld() {
    server.notice = [](std::string_view) {};
  }

  Shell::Parts parts(DesktopUI* widgets) {
    return Shell::Parts{loop,
                        controller,
                        server,
                        relay,
                        login,
                        widgets,
                        &sim.trust,
                        nullptr,
                        "Studio",
                        nullptr,
                        [this] { quit = true; },
                        nullptr,
                        [this](std::string_view line) { notices.emplace_back(line); }};
  }
  StatusMenu menu() {
    return StatusMenu(
        StatusMenu::Sources{controller, server, relay, &sim.trust, login, [] {}, [this] { quit = true; }});
  }
  // A request from the watch, as the router sees it.
  void watchAsks() { ask("GET", "/state"); }
};

}  // namespace kestrova::testing_shell
