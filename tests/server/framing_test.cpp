/*
 * Checks the text side of the HTTP layer without sockets or a server: text goes in, values come
 * out, and the tests share no state. The functions follow a request's path: findHeadEnd locates
 * the end of the head, parseHead splits what precedes it, the key and loopback rules judge the
 * sender, and replyHead writes the start of the answer. The last test sends random heads through
 * parseHead and passes each resulting target on to parseTarget.
 */
#include "server/http_framing.h"

#include "server/request_target.h"

#include "common/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrova::http {
namespace {

TEST(HeadEnd, FindsTheFirstBlankLineFromWhereTheSearchResumes) {
  // The result is where the blank line's four bytes begin, so it is also the length of the head:
  // "GET / HTTP/1.1" has 14 characters.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nGET"), 14u);
  EXPECT_EQ(findHeadEnd("GET /\r\n\r"), std::string_view::npos);
  EXPECT_EQ(findHeadEnd("\r\n\r\n"), 0u);
  // The blank line at 1 begins before the start position 2 and is passed over; the next begins at
  // 6. A caller that resumes must therefore step back far enough to catch a split one.
  EXPECT_EQ(findHeadEnd("a\r\n\r\nb\r\n\r\n", 2), 6u);
  EXPECT_EQ(findHeadEnd("", 0), std::string_view::npos);
  EXPECT_EQ(findHeadEnd("abc", 7), std::string_view::npos);
}

struct HeadCase {
  const char* name;
  std::string head;
  std::string method;
  std::string target;
  // No value means the header was absent, while an empty string means it was there with nothing
  // after the colon. The two must stay distinct.
  std::optional<std::string> key;
  std::optional<std::string> agent;
};
// Cases show by name in test listings.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ParseHead : public testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, ReadsMethodTargetKeyAndAgent) {
  const HeadCase& c = GetParam();
  const RequestHead head = parseHead(c.head);
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.target, c.target);
  EXPECT_EQ(head.key, c.key);
  EXPECT_EQ(head.agent, c.agent);
}

// The heads come without their closing blank line. Each case's name becomes part of the test's
// name, so it has to be unique and free of spaces. In loneLineFeedDoesNotEndALine only the spaces
// split the text: the target runs from "/" to the colon, and "a" falls where the HTTP version
// would be.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHead,
    testing::Values(
        HeadCase{"plain", "GET /state?since=3 HTTP/1.1\r\nHost: x", "GET", "/state?since=3", {}, {}},
        HeadCase{"doubledSpaces", "POST   /do?c=play    HTTP/1.1", "POST", "/do?c=play", {}, {}},
        HeadCase{"methodAlone", "GET", "GET", "/", {}, {}}, HeadCase{"nothing", "", "", "/", {}, {}},
        HeadCase{"emptyLinesDropped", "\r\n\r\nGET /a\r\n\r\nX-Kestrova-Key: k", "GET", "/a", "k", {}},
        HeadCase{"keyCapitalsAndSpaces", "GET /\r\nX-KESTROVA-KEY:   abc \t", "GET", "/", "abc", {}},
        HeadCase{"keyEmptyValue", "GET /\r\nx-kestrova-key:", "GET", "/", "", {}},
        HeadCase{"spaceBeforeColonIsNotTheKey", "GET /\r\nx-kestrova-key : abc", "GET", "/", {}, {}},
        HeadCase{"firstOfTwoKeys", "GET /\r\nx-kestrova-key: one\r\nx-kestrova-key: two", "GET", "/", "one", {}},
        HeadCase{"keyOnRequestLineIgnored", "x-kestrova-key: a", "x-kestrova-key:", "a", {}, {}},
        HeadCase{"loneLineFeedDoesNotEndALine", "GET /\nx-kestrova-key: a", "GET", "/\nx-kestrova-key:", {}, {}},
        HeadCase{"agent", "GET /\r\nUser-Agent:  Watch/2.0 (x) \r\nAccept: */*", "GET", "/", {}, "Watch/2.0 (x)"},
        HeadCase{"valueKeepsItsCase", "GET /\r\nX-Kestrova-Key: AbC-_9", "GET", "/", "AbC-_9", {}},
        HeadCase{"invalidBytesRepaired", "GET /\xff\r\nUser-Agent: a\xc3", "GET", "/\xEF\xBF\xBD", {}, "a\xEF\xBF\xBD"},
        // The Kelvin sign lower-cases to "k", so this is a key header; its value follows 15 characters.
        HeadCase{"unicodeCaseInName",
                 "GET /\r\nx-\xE2\x84\xAA"
                 "estrova-key: v",
                 "GET",
                 "/",
                 "v",
                 {}},
        HeadCase{"nonAsciiValue", "GET /\r\nUser-Agent: W\xC3\xA4tch", "GET", "/", {}, "W\xC3\xA4tch"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(KeyRule, OnlyThePresentIdenticalKeyMatches) {
  const std::string key = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  EXPECT_TRUE(keyMatches(key, key));
  EXPECT_FALSE(keyMatches(std::nullopt, key));
  EXPECT_FALSE(keyMatches(std::string(""), key));
  EXPECT_FALSE(keyMatches(key.substr(0, 42), key));
  EXPECT_FALSE(keyMatches(key + "x", key));
  std::string lastDiffers = key;
  // Same length and 42 equal characters, so only a comparison that reaches the last one refuses
  // it.
  lastDiffers.back() = 'H';
  EXPECT_FALSE(keyMatches(lastDiffers, key));
  // Nothing matches a missing key, not even an empty header.
  EXPECT_FALSE(keyMatches(std::string(""), ""));
}

TEST(Loopback, ByTheHostText) {
  for (const char* host : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackHost(host));
  // The text is judged as written: the long spelling of ::1 is not recognised, and "1127.0.0.1"
  // shows that 127. has to stand at the very start.
  for (const char* host :
       {"192.168.1.5", "::ffff:192.168.1.5", "0:0:0:0:0:0:0:1", "::2", "1127.0.0.1", "", "fe80::1"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(Loopback, HostHeaderNamesThisMachine) {
  for (const char* host : {"localhost", "LocalHost:80", "app.localhost", "localhost.", "127.0.0.1", "127.8.9.10:47833",
                           "[::1]", "[::1]:1", "[::ffff:127.0.0.1]:47833", "localhost:"}) {
    EXPECT_TRUE(isLoopbackAuthority(host)) << host;
  }
  for (const char* host : {"", ":47833", "localhost:abc", "localhost:123456", "attacker.example",
                           "localhost.attacker.example", "127.0.0.1.nip.io", "0x7f.0.0.1", "127.1", "::1", "[::2]",
                           "[::1", "[::1]x", "192.168.1.5", "[::ffff:192.168.1.5]", "2130706433"}) {
    EXPECT_FALSE(isLoopbackAuthority(host)) << host;
  }
}

TEST(BodyLength, FromTheHead) {
  struct Case {
    const char* headers;
    std::size_t length;
    // When this is set the length cannot be relied on: two differing headers leave 6 there, the
    // others 0.
    bool unknown;
  };
  // Lengths above 64 KiB are all reported as 65537, one past the limit. 18446744073709551617 is
  // 2^64 + 1 and would wrap round to 1 in 64 bits, making a huge body look tiny.
  const Case cases[] = {
      {"", 0, false},
      {"\r\nContent-Length: 5", 5, false},
      {"\r\ncontent-length:  12 ", 12, false},
      {"\r\nContent-Length: 5\r\nContent-Length: 5", 5, false},
      {"\r\nContent-Length: 65536", 65536, false},
      {"\r\nContent-Length: 65537", 65537, false},
      {"\r\nContent-Length: 18446744073709551617", 65537, false},
      {"\r\nContent-Length: 5\r\nContent-Length: 6", 6, true},
      {"\r\nContent-Length: -1", 0, true},
      {"\r\nContent-Length: 0x10", 0, true},
      {"\r\nTransfer-Encoding: chunked", 0, true},
  };
  for (const Case& c : cases) {
    const RequestHead head = parseHead(std::string("POST / HTTP/1.1") + c.headers);
    EXPECT_EQ(head.bodyLength, c.length) << c.headers;
    EXPECT_EQ(head.bodyLengthUnknown, c.unknown) << c.headers;
  }
}

TEST(ReplyHead, ExactBytes) {
  EXPECT_EQ(replyHead(true, 2) + "{}",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: "
            "no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n{}");
  EXPECT_EQ(
      replyHead(false, 13) + std::string(kRefusalBody),
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n{\"pair\":true}");
  EXPECT_NE(replyHead(true, 0).find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(replyHead(true, 1234567).find("Content-Length: 1234567\r\n"), std::string::npos);
}

TEST(ListeningPort, FromTheEnvironmentText) {
  // Anything but a number from 0 to 65535, with at most one plus sign, gives the default 47833.
  // Zero is kept and not taken for unset, and "0080" is read as decimal.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {nullptr, 47833}, {"", 47833},    {"abc", 47833},  {"65536", 47833}, {"99999999999999999999", 47833},
      {"+8080", 8080},  {"8080", 8080}, {"0", 0},        {"65535", 65535}, {"-1", 47833},
      {" 80", 47833},   {"80 ", 47833}, {"++80", 47833}, {"+", 47833},     {"0080", 80},
  };
  // A null text cannot be streamed as a string, hence the substitute in the message.
  for (const auto& [text, port] : cases) EXPECT_EQ(listeningPort(text), port) << (text ? text : "(unset)");
}

// Random heads built from the bytes that matter to the parser: whatever comes in, the result is valid text and a
// usable target, and nothing crashes.
TEST(ParseHead, ArbitraryBytesGiveValidText) {
  // The fixed seed gives the same heads on every run, so a failure can be repeated.
  std::mt19937 random(20261216);
  // The zero byte is added as a character, since a literal would end there. Bytes are drawn
  // singly, so the multi-byte characters mostly arrive broken.
  const std::string alphabet = std::string("\r\n :\t/?=&%+aKxX-") + '\0' + "\xC3\xA4\xE2\x84\xAA\xFF\x80";
  const std::string key = "x-kestrova-key:";
  for (int round = 0; round < 3000; ++round) {
    std::string head;
    const int length = static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) {
      // The alphabet lacks letters such as "e" and "s", so the key header can appear only when it
      // is inserted whole.
      if (random() % 40 == 0) {
        head += key;
      } else {
        head += alphabet[random() % alphabet.size()];
      }
    }
    const RequestHead parsed = parseHead(head);
    // Sanitizing valid UTF-8 changes nothing, so equality shows that the text was valid already.
    EXPECT_EQ(utf8Sanitize(parsed.method), parsed.method);
    EXPECT_EQ(utf8Sanitize(parsed.target), parsed.target);
    EXPECT_FALSE(parsed.target.empty());
    EXPECT_EQ(parsed.method.find(' '), std::string::npos);
    if (parsed.key) {
      EXPECT_EQ(utf8Sanitize(*parsed.key), *parsed.key);
    }
    // The result is not looked at; the call only has to return for any target parseHead produces.
    parseTarget(parsed.target);
  }
}

}  // namespace
}  // namespace kestrova::http
