// The browser page: its files and the redirect to it, a browser on another device asking to pair without the key,
// and the API reference against the router's table.

#include "server/web_page.h"
#include "common/web_assets.h"
#include "server/routes.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestrova::testing_server {
namespace {

// `headers` holds whole lines, each with its own CRLF, because they are joined on as they are. No
// closing blank line is added.
http::RequestHead requestFor(std::string method, std::string target, std::string headers = {}) {
  return http::parseHead(method + " " + target + " HTTP/1.1\r\nHost: 192.168.1.20:47833\r\n" + headers);
}

std::string headerOf(const std::string& head, std::string_view name) {
  // Searching from the preceding CRLF matches the name at the start of a line only, not inside
  // another header's name or value. The 4 added below covers that CRLF and the ": ". The name's
  // case must match, and a missing header reads the same as an empty one.
  const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const std::size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

TEST(WebPage, EveryFileIsServedWithItsTypeValidatorAndPolicy) {
  // Without this, an empty asset list would skip the loop and let the test pass.
  ASSERT_NE(web::findAsset("index.html"), nullptr);
  for (const web::Asset& asset : web::assets()) {
    const auto reply = web::pageReply(requestFor("GET", "/app/" + std::string(asset.name)));
    ASSERT_TRUE(reply) << asset.name;
    EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 OK\r\n")) << asset.name;
    EXPECT_EQ(headerOf(reply->head, "Content-Type"), asset.type);
    EXPECT_EQ(headerOf(reply->head, "ETag"), asset.etag);
    EXPECT_EQ(headerOf(reply->head, "Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(headerOf(reply->head, "Content-Length"), std::to_string(asset.body.size()));
    EXPECT_EQ(reply->body, asset.body);
    // With no Access-Control header, browsers keep scripts of other origins from reading the
    // reply. The request names no accepted encoding, so the body must be the uncompressed one.
    EXPECT_EQ(reply->head.find("Access-Control"), std::string::npos);
    EXPECT_EQ(reply->head.find("Content-Encoding"), std::string::npos);
  }
}

TEST(WebPage, CompressesRevalidatesAndRedirects) {
  const web::Asset& index = *web::findAsset("index.html");
  const std::string tag(index.etag);
  struct Case {
    const char* what;
    std::string method, target, headers;
    std::string status;  // empty: not the page's request
    std::string location;
    std::string_view body;
    bool gzip = false;
  };
  // A matching validator is found anywhere in the If-None-Match list, here after a weak one. For
  // "/", a redirect needs an Accept with text/html and a sign of navigation: Sec-Fetch-Mode:
  // navigate or, where that header is absent, Upgrade-Insecure-Requests. A Sec-Fetch-Mode of cors
  // rules the redirect out even when the other two headers are there.
  const Case cases[] = {
      {"the folder is its index", "GET", "/app/", "", "200 OK", "", index.body},
      {"gzip when asked", "GET", "/app/", "Accept-Encoding: br, gzip\r\n", "200 OK", "", index.gzip, true},
      {"gzip refused with q=0", "GET", "/app/", "Accept-Encoding: gzip;q=0, br\r\n", "200 OK", "", index.body},
      {"a matching validator", "GET", "/app/", "If-None-Match: W/\"x\", " + tag + "\r\n", "304 Not Modified", "", {}},
      {"a stale validator", "GET", "/app/?v=2", "If-None-Match: \"stale\"\r\n", "200 OK", "", index.body},
      {"HEAD has no body", "HEAD", "/app/", "", "200 OK", "", {}},
      {"an unknown file", "GET", "/app/../server.cpp", "", "404 Not Found", "", "Not found\n"},
      {"the bare prefix", "GET", "/app", "", "301 Moved Permanently", "/app/", {}},
      {"a browser's navigation to /",
       "GET",
       "/",
       "Sec-Fetch-Mode: navigate\r\nAccept: text/html,application/xhtml+xml\r\n",
       "302 Found",
       "/app/",
       {}},
      {"a phone's navigation to a plain address",
       "GET",
       "/",
       "Accept: text/html,*/*;q=0.8\r\nUpgrade-Insecure-Requests: 1\r\n",
       "302 Found",
       "/app/",
       {}},
      {"a script's request for /",
       "GET",
       "/",
       "Sec-Fetch-Mode: cors\r\nAccept: text/html\r\nUpgrade-Insecure-Requests: 1\r\n",
       "",
       "",
       {}},
      {"a navigation that wants no page", "GET", "/", "Sec-Fetch-Mode: navigate\r\nAccept: */*\r\n", "", "", {}},
      {"curl's /", "GET", "/", "Accept: */*\r\n", "", "", {}},
      {"a command under the prefix", "POST", "/app/", "", "", "", {}},
      {"the watch's routes", "GET", "/state", "Sec-Fetch-Mode: navigate\r\nAccept: text/html\r\n", "", "", {}},
  };
  for (const Case& c : cases) {
    const auto reply = web::pageReply(requestFor(c.method, c.target, c.headers));
    // No reply means that the page leaves the request to the other routes, so there is no head or
    // body to check.
    if (c.status.empty()) {
      EXPECT_FALSE(reply) << c.what;
      continue;
    }
    ASSERT_TRUE(reply) << c.what;
    EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.what << ": " << reply->head;
    // Rows without a redirect expect an empty location, which also proves that the header is
    // absent or blank there.
    EXPECT_EQ(headerOf(reply->head, "Location"), c.location) << c.what;
    EXPECT_EQ(reply->body, c.body) << c.what;
    EXPECT_EQ(headerOf(reply->head, "Content-Encoding"), c.gzip ? "gzip" : "") << c.what;
    // The policy must come with the 304, the 404 and the redirects too, not just with files.
    EXPECT_NE(headerOf(reply->head, "Content-Security-Policy"), "") << c.what;
  }
}

TEST(WebPage, EveryRouteIsInTheApiReference) {
  std::ifstream file(std::string(KESTROVA_TEST_DATA) + "/../../docs/API.md");
  ASSERT_TRUE(file) << "docs/API.md is missing";
  std::stringstream text;
  text << file.rdbuf();
  const std::string reference = text.str();
  for (const RouteEntry& entry : kRoutes) {
    // Looks for the path as a whole table cell, in backticks between bars. A mention in running
    // text, or a longer path that begins the same way, does not count as a row.
    EXPECT_NE(reference.find("| `" + std::string(entry.path) + "` |"), std::string::npos)
        << entry.path << " has no row in the route table of docs/API.md";
  }
  // The levels prefix is checked apart from the loop over kRoutes. The page's prefix may stand
  // anywhere in the text.
  EXPECT_NE(reference.find("| `" + std::string(kLevelsPrefix) + "` |"), std::string::npos);
  EXPECT_NE(reference.find(std::string(web::kPrefix)), std::string::npos);
}

// Browsers on other devices, over real sockets.
class PagePairing : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so test runs side by side do not collide;
    // boundPort() then tells which one it was.
    ASSERT_TRUE(server.listen(0));
    port = *server.boundPort();
    // The sockets really connect over loopback. This makes the server see them as coming from
    // another device, which is the case these tests are about.
    server.peerHost = [](const boost::asio::ip::tcp::endpoint&) { return std::string("192.168.1.5"); };
    c = std::make_unique<LoopbackClient>(loop, port);
  }
  // Hides ServerWorld::ask, which bypasses the sockets. It returns what has arrived so far, which
  // is nothing while a question is still open; the later answer is read with nextReply().
  std::string ask(std::string host = "192.168.1.20:47833", std::string origin = "http://192.168.1.20:47833",
                  std::string method = "POST") {
    // A fresh connection each time: one without the key that stays silent for 10 s is closed.
    c = std::make_unique<LoopbackClient>(loop, port);
    std::string request = method + " /pairask?watch=Chrome%20on%20Android&code=1234 HTTP/1.1\r\nHost: " + host + "\r\n";
    // An empty origin leaves out both headers, as in a request that does not come from a page's
    // script.
    if (!origin.empty()) request += "Origin: " + origin + "\r\nSec-Fetch-Site: same-origin\r\n";
    c->send(request + "\r\n");
    return c->received;
  }
  // Takes one reply off the connection, so calls must follow the order of the requests. No reply
  // gives an empty string.
  std::string nextReply() { return c->reply().value_or(""); }
  std::uint16_t port = 0;
  std::unique_ptr<LoopbackClient> c;
};

TEST_F(PagePairing, ThePageLoadsWithoutTheKeyButTheDataDoesNot) {
  c->send("GET /app/ HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n");
  EXPECT_EQ(statusOf(nextReply()), "HTTP/1.1 200 OK");
  // Goes over the same connection as the page, so having loaded the page gives no access to the
  // data.
  c->send("GET /state HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n");
  EXPECT_EQ(bodyOf(nextReply()), R"({"pair":true})");
}

TEST_F(PagePairing, AllowGivesTheKeyAndItOpensTheData) {
  ask();
  ASSERT_TRUE(panel->showing());
  EXPECT_EQ(panel->question().watch, "Chrome on Android");
  EXPECT_EQ(c->received, "");  // waits for the person
  panel->press(true);
  const std::string reply = nextReply();
  EXPECT_EQ(statusOf(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(json(bodyOf(reply)).at("key").as_string(), kKey);
  // Uses the key on the connection that was just paired, sent as a header; the state's "v" then
  // replaces the "pair" answer.
  c->send("GET /state HTTP/1.1\r\nHost: 192.168.1.20\r\nx-kestrova-key: " + kKey + "\r\n\r\n");
  EXPECT_TRUE(json(bodyOf(nextReply())).contains("v"));
}

TEST_F(PagePairing, OneQuestionAtATimeAndAPauseAfterNo) {
  ask();
  ASSERT_TRUE(panel->showing());
  // Needs a client of its own, because `c` is still waiting for the answer to the open question.
  LoopbackClient second(loop, port);
  second.send("POST /pairask HTTP/1.1\r\nHost: 192.168.1.20:47833\r\n\r\n");
  const std::string busy = second.reply().value_or("");
  EXPECT_EQ(statusOf(busy), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(bodyOf(busy), R"({"ok":false,"busy":true})");
  EXPECT_EQ(panel->shownWatches.size(), 1u);  // the open question stays

  panel->press(false);
  EXPECT_EQ(bodyOf(nextReply()), R"({"ok":false})");
  // A refusal starts a pause of 30 s. After 10 s, 20 are left, and the header and the body must
  // both say so. The 20.5 s advanced further down bring the total to 30.5 s, when a new question
  // may be shown.
  loop.advance(10);
  ask();
  const std::string paused = nextReply();
  EXPECT_EQ(statusOf(paused), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(paused.find("Retry-After: 20\r\n"), std::string::npos) << paused;
  EXPECT_EQ(bodyOf(paused), R"({"ok":false,"retry":20})");
  EXPECT_EQ(panel->shownWatches.size(), 1u);

  loop.advance(20.5);
  ask();
  EXPECT_TRUE(panel->showing());
  EXPECT_EQ(panel->shownWatches.size(), 2u);
}

TEST_F(PagePairing, OtherSitesAndReboundNamesAreRefused) {
  struct Case {
    const char* what;
    std::string host, origin, method;
  };
  // Each row breaks one condition. Host and Origin must agree, including the port. Agreement alone
  // is not enough, since the second row has it with a public name. The last row has a proper host
  // but the wrong method.
  const Case cases[] = {
      {"another site's page", "192.168.1.20:47833", "http://evil.example", "POST"},
      {"a name that DNS points here", "evil.example:47833", "http://evil.example:47833", "POST"},
      {"another port's page", "192.168.1.20:47833", "http://192.168.1.20:8080", "POST"},
      {"a GET, which links and images can make", "192.168.1.20:47833", "", "GET"},
  };
  for (const Case& k : cases) {
    ask(k.host, k.origin, k.method);
    // The refusal looks the same as for any data request without the key, and it comes without a
    // question being shown to the person.
    EXPECT_EQ(bodyOf(nextReply()), R"({"pair":true})") << k.what;
  }
  EXPECT_TRUE(panel->shownWatches.empty());
  // A name of the local network's own multicast DNS may ask.
  ask("studio.local:47833", "http://studio.local:47833");
  // Counts from zero, since the rows above showed nothing; this one question is the first.
  EXPECT_EQ(panel->shownWatches.size(), 1u);
}

TEST(PageLink, HoldsTheAddressAndTheKeyOnlyInTheFragment) {
  ServerWorld world;
  // Without a bound port there is no address to give, so the link is empty even when the key is
  // asked for.
  EXPECT_EQ(world.server.pageLink(true), "");  // not listening
  ASSERT_TRUE(world.server.listen(0));
  const std::string port = std::to_string(*world.server.boundPort());
  EXPECT_EQ(world.server.pageLink(false), "http://192.168.1.20:" + port + "/app/");
  // Browsers do not send the part after # to the server, so the key stays out of the request
  // itself.
  EXPECT_EQ(world.server.pageLink(true), "http://192.168.1.20:" + port + "/app/#k=" + kKey);
}

}  // namespace
}  // namespace kestrova::testing_server
