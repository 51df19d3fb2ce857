// The server before the key store has answered: this machine is served, a key from elsewhere gets a clear 503
// rather than a request to pair, a pairing question is refused, and the key is never asked for early (the first
// answer would be kept for good).

#include "server_fixture.h"

#include <gtest/gtest.h>

namespace kestrova::testing_server {
namespace {

TEST(KeyPending, OnlyThisMachineIsServedUntilTheKeyIsKnown) {
  ServerWorld w;
  bool known = false;
  int reads = 0;
  Server server(w.loop, w.controller, &w.pairing, [&] {
    ++reads;
    return kKey;
  });
  server.keyReady = [&] { return known; };
  server.notice = [](std::string_view) {};
  ASSERT_TRUE(server.listen(0));
  server.start();
  bool elsewhere = false;
  server.peerHost = [&](const boost::asio::ip::tcp::endpoint& peer) {
    return elsewhere ? std::string("192.168.1.5") : peer.address().to_string();
  };
  auto ask = [&](const std::string& request) {
    LoopbackClient c(w.loop, *server.boundPort());
    c.send(request);
    return c.reply().value_or("");
  };
  const std::string keyed = "GET /state HTTP/1.1\r\nx-kestrova-key: " + kKey + "\r\n\r\n";

  struct Case {
    const char* name;
    bool fromElsewhere;
    std::string request;
    std::string status;
    std::string bodyStart;
  };
  const Case before[] = {
      {"this machine", false, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", "{"},
      {"a key from elsewhere", true, keyed, "HTTP/1.1 503 Service Unavailable",
       R"({"error":"Kestrova Link cannot check keys yet)"},
      {"no key from elsewhere", true, "GET /state HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", R"({"pair":true})"},
      {"a pairing question", false, "GET /pairask?watch=W HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK",
       R"({"ok":false,"error":)"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    elsewhere = c.fromElsewhere;
    const std::string reply = ask(c.request);
    EXPECT_EQ(statusOf(reply), c.status);
    EXPECT_EQ(bodyOf(reply).rfind(c.bodyStart, 0), 0u) << reply;
  }
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(w.pairing.asking()) << "no question without a key to give";

  known = true;
  elsewhere = true;
  EXPECT_EQ(statusOf(ask(keyed)), "HTTP/1.1 200 OK");
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace kestrova::testing_server
