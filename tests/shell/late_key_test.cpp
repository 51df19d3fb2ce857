// Every reader of the shared key with a key store that answers two seconds late: before, each one waits or
// refuses clearly; after, each one has the real key. None keeps what it saw before the key was known.

#include "server/server_fixture.h"
#include "shell/key_fetch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kestrova::testing_server {
namespace {

// Bounded: a handover between threads, not timed behaviour.
bool until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) std::this_thread::yield();
  return done();
}

TEST(LateKey, EveryReaderWaitsOrRefusesThenHasTheKey) {
  ServerWorld w;
  std::promise<std::string> store;
  KeyFetch fetch(w.loop, [answer = store.get_future().share()] { return answer.get(); });
  Server server(w.loop, w.controller, &w.pairing, [&] { return fetch.key(); });
  server.keyReady = [&] { return fetch.known(); };
  server.addressLookup = [] { return std::string("192.168.1.20"); };
  server.notice = [](std::string_view) {};
  ASSERT_TRUE(server.listen(0));
  server.start();
  server.peerHost = [](const boost::asio::ip::tcp::endpoint& peer) {
    std::string address = peer.address().to_string();
    if (address.starts_with("::ffff:")) address.erase(0, 7);  // the listener is dual-stack
    return address == "127.0.0.2" ? std::string("192.168.1.66") : address;
  };
  const std::uint16_t port = *server.boundPort();
  auto fromElsewhere = [&](const std::string& request) {
    LoopbackClient c(w.loop, port, false, 0, "127.0.0.2");
    c.send(request);
    return c.reply().value_or("");
  };
  const std::string keyed = "GET /state HTTP/1.1\r\nx-kestrova-key: " + kKey + "\r\n\r\n";
  const std::string pageAsks =
      "POST /pairask?watch=Phone&code=1234 HTTP/1.1\r\nHost: 192.168.1.20:47833\r\nOrigin: http://192.168.1.20:47833"
      "\r\n\r\n";

  std::string printedLink;  // what --qr prints: asked for once the key is known
  fetch.start();
  fetch.whenKnown([&] { printedLink = server.pageLink(true); });
  // The key store answers 2 s after the start.
  w.loop.after(2.0, [&] { store.set_value(kKey); });

  struct Reader {
    const char* name;
    std::function<std::string()> read;
    std::string before;  // what it gives while the key is unknown
    std::string after;   // and once it is known
  };
  const std::string link = "http://192.168.1.20:" + std::to_string(port) + "/app/";
  const Reader readers[] = {
      {"the QR code's link", [&] { return server.pageLink(true); }, "", link + "#k=" + kKey},
      {"a request with the key from another address", [&] { return statusOf(fromElsewhere(keyed)); },
       "HTTP/1.1 503 Service Unavailable", "HTTP/1.1 200 OK"},
      {"a browser page asking to pair", [&] { return statusOf(fromElsewhere(pageAsks)); },
       "HTTP/1.1 503 Service Unavailable", ""},  // after: waits for the person, so no reply yet
      {"a watch asking to pair through the router",
       [&] {
         // Kept beyond this call: the question answers later, when the test ends it.
         auto body = std::make_shared<std::string>("waiting");
         server.request("GET", "/pairask?watch=W",
                        [body](std::string_view reply) { *body = std::string(reply.substr(0, 11)); });
         return *body;
       },
       R"({"ok":false)", "waiting"},
  };
  for (const Reader& r : readers) EXPECT_EQ(r.read(), r.before) << r.name;
  w.loop.advance(1.9);
  for (const Reader& r : readers) EXPECT_EQ(r.read(), r.before) << r.name << " at 1.9 s";
  EXPECT_TRUE(printedLink.empty());
  EXPECT_FALSE(w.pairing.asking());

  w.loop.advance(0.1);
  ASSERT_TRUE(until([&] {
    w.loop.runReady();
    return fetch.known();
  }));
  EXPECT_EQ(printedLink, link + "#k=" + kKey);
  for (const Reader& r : readers) {
    EXPECT_EQ(r.read(), r.after) << r.name;
    w.pairing.finish(false);
  }
}

}  // namespace
}  // namespace kestrova::testing_server
