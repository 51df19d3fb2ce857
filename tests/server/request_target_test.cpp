/*
 * Pins down how a request target becomes a decoded path and parameters, and how parameter text
 * becomes numbers or bytes. `param` gives a pointer to the value, or null when the name is absent.
 * The integer and real parsers accept a text only as a whole and otherwise return nothing, while
 * the hex parser drops bad tokens and keeps the rest. A target that cannot be parsed falls back to
 * "/" instead of reporting an error.
 */
#include "server/request_target.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrova {
namespace {

TEST(Target, PathAndParameters) {
  const RequestTarget t = parseTarget("/st%61te?since=12&wait=12&flag&d=1&d=2&sp=a+b%20c&empty=");
  EXPECT_EQ(t.path, "/state");
  ASSERT_TRUE(t.param("since"));
  EXPECT_EQ(*t.param("since"), "12");
  ASSERT_TRUE(t.param("flag"));
  // A bare name and `empty=` both give an empty value, which differs from the null of a missing
  // name.
  EXPECT_EQ(*t.param("flag"), "");
  EXPECT_EQ(*t.param("d"), "1");  // first occurrence wins
  // A plus sign stays a plus; only %20 turns into a space.
  EXPECT_EQ(*t.param("sp"), "a+b c");
  EXPECT_EQ(*t.param("empty"), "");
  EXPECT_EQ(t.param("missing"), nullptr);
}

TEST(Target, OddShapes) {
  EXPECT_EQ(parseTarget("/").path, "/");
  EXPECT_EQ(parseTarget("").path, "");
  EXPECT_EQ(parseTarget("?a=1").path, "");
  EXPECT_EQ(*parseTarget("?a=1").param("a"), "1");
  // An absolute URL loses its scheme and host.
  EXPECT_EQ(parseTarget("http://host:1/state?x=1").path, "/state");
  // Unparsable targets read as "/" without parameters.
  for (const char* bad : {"/state?since=%zz", "/a b", "/\xEF\xBF\xBD"}) {
    const RequestTarget t = parseTarget(bad);
    EXPECT_EQ(t.path, "/") << bad;
    EXPECT_TRUE(t.params.empty()) << bad;
  }
  EXPECT_EQ(*parseTarget("/raw?hex=B0%2010%2041").param("hex"), "B0 10 41");
  // A fragment changes nothing, also after an empty query (which once read past the end of the target).
  for (const char* withFragment : {"/state?#", "/state?#since=1", "/state?since=1#x", "?#", "/state#?since=1"}) {
    const std::string_view text(withFragment);
    const RequestTarget t = parseTarget(text);
    // Cutting at the first '#' gives the expected result. In "/state#?since=1" the question mark
    // belongs to the fragment, so there are no parameters.
    const RequestTarget without = parseTarget(text.substr(0, text.find('#')));
    EXPECT_EQ(t.path, without.path) << withFragment;
    EXPECT_EQ(t.params, without.params) << withFragment;
  }
  EXPECT_EQ(*parseTarget("/state?since=1#x").param("since"), "1");
  EXPECT_EQ(parseTarget("/state#%zz").path, "/");  // an unparsable fragment still makes the target unparsable
}

TEST(Target, DecodedBytesThatAreNoUTF8BecomeReplacementCharacters) {
  // Each stray byte gets its own replacement character, in names as well as values: %FF%C3 gives
  // two. The valid pair %C3%A4 is kept.
  const RequestTarget t = parseTarget("/a%FF?c=%FF%C3&%C3=x&ok=%C3%A4");
  EXPECT_EQ(t.path, "/a\xEF\xBF\xBD");
  EXPECT_EQ(*t.param("c"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_TRUE(t.param("\xEF\xBF\xBD"));
  EXPECT_EQ(*t.param("\xEF\xBF\xBD"), "x");
  EXPECT_EQ(*t.param("ok"), "\xC3\xA4");
}

TEST(Numbers, Integers) {
  // One sign and leading zeros are allowed, spaces are not. A value one past the 64-bit maximum is
  // refused, not clamped.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"1.0", std::nullopt},
      {"3a", std::nullopt},
      {"+-3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseInteger(text), value) << text;
}

TEST(Numbers, Reals) {
  // Too large is refused but too small becomes zero. What counts is the final value, not the
  // exponent alone: 0.001e309 is 1e306 and fits, while 123e-402 is about 1e-400 and gives zero.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"5", 5.0},
      {"-0.5", -0.5},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1.5E-1", 0.15},
      {"-2e+2", -200.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e999", std::nullopt},
      {"0.001e309", 1e306},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"123e-402", 0.0},
      {"0.000001e-999999999999999999999", 0.0},
      {"1000e-310", 1e-307},
      {"0.01e310", 1e308},
      {"1e99999999999999999999", std::nullopt},
      {" 1", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseReal(text), value) << text;
}

TEST(Numbers, HexBytes) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(parseHexBytes("B0 10 41"), (Bytes{0xB0, 0x10, 0x41}));
  EXPECT_EQ(parseHexBytes("  b0   ff 0 "), (Bytes{0xB0, 0xFF, 0x00}));
  // The limit is on value, not digit count: 100 is 256 and is dropped, while 00ff is 255 and
  // stays. Signed tokens are dropped too.
  EXPECT_EQ(parseHexBytes("100 G1 7F -1 +1 00ff"), (Bytes{0x7F, 0xFF}));
  EXPECT_EQ(parseHexBytes(""), Bytes{});
  EXPECT_EQ(parseHexBytes("   "), Bytes{});
}

}  // namespace
}  // namespace kestrova
