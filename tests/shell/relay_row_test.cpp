// The menu's relay row and the onboarding window's code, read from the program's relay client over a relay played
// in memory.

#include "relay/fake_transport.h"
#include "relay/relay.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace kestrova::testing_shell;

namespace {

// Runs a real relay client over an in-memory transport and checks the texts that the menu and the
// onboarding model read from it. RelayWorld puts this client in place of the fixture's FakeRelay
// and routes the requests it carries to the inherited server. A test starts the link, then plays
// the relay's side by hand: it fires socket events or answers the posts to /code, and reads the
// shown text again.
struct RelayWorld : ShellWorld {
  // Owned by client, which takes it in a unique_ptr; this raw pointer only lets tests reach it. It
  // must stay declared before client, whose initialiser reads it.
  test::FakeTransport* transport = new test::FakeTransport(loop);
  Relay client;
  RelayClientLink link{client};

  explicit RelayWorld(std::string base)
      : client(
            loop,
            [this](std::string_view m, std::string_view t, Server::Reply r) { server.request(m, t, std::move(r)); },
            Relay::Settings{std::move(base), "", false}, std::unique_ptr<RelayTransport>(transport),
            [] { return testing_server::kKey; }) {
    client.notice = [](std::string_view) {};
  }
  std::string relayRow() {
    // A new menu for each reading. The relay's text is the third status row, after the DAW and the
    // watch.
    StatusMenu menu(StatusMenu::Sources{controller, server, link, nullptr, login, {}, {}});
    return menu.rows().at(2).text;
  }
};

}  // namespace

TEST(RelayRow, FollowsTheRelayClientFromOffThroughGoingOnlineToOnline) {
  RelayWorld off("");
  off.link.start();
  EXPECT_EQ(off.relayRow(), "Wi-Fi only");

  RelayWorld on("https://relay.example.com");
  on.link.start();
  EXPECT_EQ(on.relayRow(), "Going online\u2026");
  ASSERT_EQ(on.transport->sockets.size(), 1u);
  on.transport->sockets[0]->events.opened();
  EXPECT_EQ(on.relayRow(), "Online: your watch finds this computer anywhere");
  // A lost socket leads back to going online, not to "Wi-Fi only", since the relay is still
  // configured.
  on.transport->sockets[0]->events.failed();
  EXPECT_EQ(on.relayRow(), "Going online\u2026");
}

TEST(RelayRow, TheCodeComesFromTheRelayOrSaysNoConnection) {
  struct Case {
    const char* base;
    std::optional<std::string> response;
    std::string shown;
  };
  for (const Case& c : {Case{"", std::nullopt, "No connection"},
                        Case{"https://relay.example.com", std::string(R"({"code":"QWERTY"})"), "QWE RTY"},
                        Case{"https://relay.example.com", std::string(R"({"error":"busy"})"), "No connection"}}) {
    SCOPED_TRACE(c.base);
    RelayWorld w(c.base);
    w.link.start();
    WelcomeModel model(
        WelcomeModel::Sources{w.loop, w.controller, w.server, w.link, nullptr, nullptr, "Studio", nullptr, nullptr});
    model.newCode();
    // Only a reply with a code gives one: QWERTY is shown as QWE RTY, while the error reply ends
    // as "No connection".
    for (auto& call : w.transport->postsTo("/code")) w.transport->answer(*call, c.response);
    w.loop.runReady();
    EXPECT_EQ(model.codeBlock(), c.shown);
  }
}
