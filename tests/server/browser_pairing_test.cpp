// Pairing a browser that a stranger on the same network cannot abuse, and taking a browser's access back: the
// pause after a refusal belongs to the address that was refused and grows, the question says who asks and shows
// the page's code, a browser gets a key of its own, and forgetting it shuts it out while the watch's key works on.

#include "server_fixture.h"

#include "server/device_keys.h"

#include <gtest/gtest.h>

namespace kestrova::testing_server {
namespace {

class BrowserPairing : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen(0));
    port = *server.boundPort();
    server.devices = &devices;
    devices.save = [this](const std::string& text) { saved = text; };
    // 127.0.0.1 is this machine; the other loopback addresses stand for devices on the network.
    server.peerHost = [](const boost::asio::ip::tcp::endpoint& peer) {
      std::string address = peer.address().to_string();
      if (address.starts_with("::ffff:")) address.erase(0, 7);  // the listener is dual-stack
      if (address == "127.0.0.2") return std::string("192.168.1.66");
      if (address == "127.0.0.3") return std::string("192.168.1.23");
      return address;
    };
  }

  // A page on `from` asks to pair; the client is kept so that the answer can be read later.
  LoopbackClient& ask(const std::string& from, const std::string& code = "4821", const std::string& name = "Firefox") {
    clients.push_back(std::make_unique<LoopbackClient>(loop, port, false, 0, from));
    clients.back()->send("POST /pairask?watch=" + name + "&code=" + code +
                         " HTTP/1.1\r\nHost: 192.168.1.20:47833\r\nOrigin: http://192.168.1.20:47833\r\n"
                         "Sec-Fetch-Site: same-origin\r\n\r\n");
    return *clients.back();
  }
  std::string get(const std::string& from, const std::string& target, const std::string& key = {},
                  const std::string& method = "GET") {
    LoopbackClient c(loop, port, false, 0, from);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!key.empty()) request += "x-kestrova-key: " + key + "\r\n";
    c.send(request + "\r\n");
    return c.reply().value_or("");
  }

  DeviceKeys devices;
  std::string saved;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
};

TEST_F(BrowserPairing, AStrangersPauseGrowsWhileAnotherAddressAsksAtOnce) {
  const double pauses[] = {30, 60, 120};
  for (double pause : pauses) {
    SCOPED_TRACE(pause);
    LoopbackClient& stranger = ask("127.0.0.2");
    ASSERT_TRUE(panel->showing());
    panel->press(false);
    EXPECT_EQ(bodyOf(stranger.reply().value_or("")), R"({"ok":false})");

    // Just before the pause ends the stranger is still turned away, with the time left...
    loop.advance(pause - 1);
    const std::string early = ask("127.0.0.2").reply().value_or("");
    EXPECT_EQ(statusOf(early), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(bodyOf(early), R"({"ok":false,"retry":1})");
    EXPECT_FALSE(panel->showing());

    // ...while another address is asked about at once.
    LoopbackClient& owner = ask("127.0.0.3", "1234", "Owner");
    ASSERT_TRUE(panel->showing());
    EXPECT_EQ(panel->question().address, "192.168.1.23");
    panel->press(false);
    owner.reply();
    loop.advance(1);
  }
  // A question nobody answers counts as a refusal too.
  ask("127.0.0.2");
  ASSERT_TRUE(panel->showing());
  loop.advance(PairingQuestion::timeLimit + 1);
  loop.advance(200);
  EXPECT_EQ(statusOf(ask("127.0.0.2").reply().value_or("")), "HTTP/1.1 429 Too Many Requests");
}

TEST_F(BrowserPairing, TheQuestionSaysWhoAsksAndShowsThePagesCode) {
  ask("127.0.0.2", "0457", "Chrome%20on%20Android");
  ASSERT_TRUE(panel->showing());
  const PairQuestion& q = panel->question();
  EXPECT_EQ(q.kind, PairAsker::Kind::browser);
  EXPECT_EQ(q.address, "192.168.1.66");
  EXPECT_EQ(q.code, "0457");
  EXPECT_EQ(q.headline(),
            "Allow the web browser \u201C"
            "Chrome on Android\u201D to control your DAW on this computer?");
  EXPECT_EQ(q.origin(), "From 192.168.1.66, showing the code 0457.");
  EXPECT_NE(q.hint().find("a browser that's yours"), std::string::npos);
  EXPECT_EQ(q.hint().find("watch"), std::string::npos) << "a browser is not a watch";
}

TEST_F(BrowserPairing, APageWithoutAFourDigitCodeIsNotAskedAbout) {
  for (const std::string code : {"", "123", "12345", "12a4", "%EF%BC%91234"}) {
    EXPECT_EQ(statusOf(ask("127.0.0.2", code).reply().value_or("")), "HTTP/1.1 400 Bad Request") << code;
  }
  EXPECT_TRUE(panel->shownWatches.empty());
}

TEST_F(BrowserPairing, ABrowserGetsItsOwnKeyIsListedAndForgottenWhileTheWatchKeyWorksOn) {
  LoopbackClient& page = ask("127.0.0.2");
  panel->press(true);
  const auto answer = json(bodyOf(page.reply().value_or("")));
  ASSERT_TRUE(answer.at("ok").as_bool());
  const std::string browserKey(answer.at("key").as_string());
  EXPECT_NE(browserKey, kKey) << "the watch's key stays the watch's";
  EXPECT_EQ(browserKey.size(), kKey.size());
  EXPECT_NE(saved.find(browserKey), std::string::npos) << "kept in the key store";

  EXPECT_EQ(statusOf(get("127.0.0.2", "/state", browserKey)), "HTTP/1.1 200 OK");

  // This machine's own programs see the list, without keys; other devices, even keyed, do not reach it.
  const std::string list = get("127.0.0.1", "/devices");
  const auto listed = json(bodyOf(list)).at("browsers").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name").as_string(), "Firefox");
  EXPECT_EQ(listed[0].at("address").as_string(), "192.168.1.66");
  EXPECT_EQ(listed[0].at("seen").as_int64(), static_cast<std::int64_t>(loop.wallNow()));
  EXPECT_EQ(list.find(browserKey), std::string::npos);
  EXPECT_EQ(bodyOf(get("127.0.0.2", "/devices", browserKey)).find("browsers"), std::string::npos);
  EXPECT_EQ(json(bodyOf(get("127.0.0.2", "/devices/forget?name=Firefox", browserKey, "POST"))).count("ok"), 0u)
      << "a paired browser cannot forget others";

  EXPECT_EQ(bodyOf(get("127.0.0.1", "/devices/forget?name=Nobody", {}, "POST")),
            R"({"ok":false,"error":"No paired browser has that name."})");
  EXPECT_EQ(bodyOf(get("127.0.0.1", "/devices/forget?name=Firefox", {}, "POST")), R"({"ok":true})");
  EXPECT_EQ(saved.find(browserKey), std::string::npos);

  const std::string after = get("127.0.0.2", "/state", browserKey);
  EXPECT_EQ(statusOf(after), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(bodyOf(after), R"({"pair":true})");
  EXPECT_EQ(statusOf(get("127.0.0.3", "/state", kKey)), "HTTP/1.1 200 OK");
}

TEST_F(BrowserPairing, ANewKeyIsAskedForOnlyFromThisMachine) {
  int asked = 0;
  server.onNewKey = [&] { ++asked; };
  EXPECT_EQ(json(bodyOf(get("127.0.0.3", "/newkey", kKey, "POST"))).count("ok"), 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(bodyOf(get("127.0.0.1", "/newkey", {}, "POST")), R"({"ok":true})");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace kestrova::testing_server
