/*
 * Pins down the text helpers by example: decimal rounding, repair of broken UTF-8, trimming, lower
 * case, splitting into user-visible characters, and the two JSON writers. Each test feeds literal
 * input to free functions and compares the whole result, so no state passes between tests. The
 * JSON tests also parse the compact output again to show that no number lost precision.
 */
#include "common/text.h"
#include "common/json_text.h"
#include "common/rounding.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <limits>

using namespace kestrova;

TEST(Rounding, HalvesGoAwayFromZero) {
  struct Case {
    double x;
    int decimals;
    double expected;
  };
  // 8.9375, 2.5 and 1.25 are exact in binary, so they are true halves: 8.9375 to three decimals is
  // 8937.5 thousandths, which goes to 8938.
  for (const Case& c : {Case{8.9375, 3, 8.938}, Case{-8.9375, 3, -8.938}, Case{2.5, 0, 3}, Case{-2.5, 0, -3},
                        Case{0.04999, 1, 0.0}, Case{1.25, 1, 1.3}, Case{7.0, 3, 7.0}}) {
    EXPECT_DOUBLE_EQ(roundTo(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
  }
  EXPECT_EQ(roundHalfAway(-0.5), -1);
  EXPECT_EQ(roundHalfAway(0.49), 0);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in every hex digit after it: "\xFFb" would
  // be one oversized escape, not a byte and a letter.
  for (const Case& c : {
           Case{"plain", "plain"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
           Case{"a\xFF"
                "b",
                "a" + fffd + "b"},
           Case{"\xC3", fffd},                             // truncated at the end
           Case{"caf\xC3\xA9\xC3", "caf\xC3\xA9" + fffd},  // a fault after valid two-byte text
           Case{"\xE2\x82"
                "x",
                fffd + "x"},                                     // truncated three-byte form: one replacement
           Case{"\xC0\xAF", fffd + fffd},                        // overlong
           Case{"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
           Case{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
           Case{"\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9"},         // four-byte emoji stays
       }) {
    EXPECT_EQ(utf8Sanitize(c.in), c.out) << c.in;
  }
  EXPECT_EQ(utf8Decode("a\x80"), (std::u32string{U'a', 0xFFFD}));
}

TEST(Text, TrimRemovesUnicodeSpacesButNotLineBreaks) {
  EXPECT_EQ(trimSpace("  Bass \t"), "Bass");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE2\x80\x83Keys\xE3\x80\x80"), "Keys");  // no-break, em and ideographic space
  EXPECT_EQ(trimSpace("\nVox\n"), "\nVox\n");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("a  b"), "a  b");
}

TEST(Text, LowerCaseAndGraphemeClusters) {
  EXPECT_EQ(lowerCase("ÄBC Drums"), "äbc drums");
  const auto clusters = graphemes(
      "e\xCC\x81"
      "a\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // e + accent, a, flag DE
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[0], "e\xCC\x81");
  EXPECT_EQ(clusters[2], "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
  EXPECT_TRUE(graphemes("").empty());
  // Plain ASCII is a character per byte, except CR LF, which is one.
  EXPECT_EQ(graphemes(" 12 1\t"), (std::vector<std::string>{" ", "1", "2", " ", "1", "\t"}));
  EXPECT_EQ(graphemes("a\r\nb\r"), (std::vector<std::string>{"a", "\r\n", "b", "\r"}));
}

TEST(Json, CompactAndSortedPrettyForms) {
  // The keys are inserted as b, a, c: the compact form keeps that order, the pretty one sorts
  // them.
  boost::json::object doc{{"b", 1}, {"a", boost::json::array{1, "x"}}, {"c", boost::json::object{}}};
  EXPECT_EQ(jsonCompact(doc), R"({"b":1,"a":[1,"x"],"c":{}})");
  EXPECT_EQ(jsonPrettySorted(doc), "{\n  \"a\" : [\n    1,\n    \"x\"\n  ],\n  \"b\" : 1,\n  \"c\" : {}\n}");
}

TEST(Json, NumbersAreWrittenPlainly) {
  boost::json::array numbers{120.0, 8.938, -0.5, 1e20, 3, -7, 0.1 + 0.2, 0.0};
  EXPECT_EQ(jsonCompact(numbers), "[120,8.938,-0.5,1e+20,3,-7,0.30000000000000004,0]");
  EXPECT_EQ(jsonPrettySorted(boost::json::object{{"tempo", 96.5}}), "{\n  \"tempo\" : 96.5\n}");
  // Whatever is written reads back as the same value.
  const auto back = boost::json::parse(jsonCompact(numbers)).as_array();
  ASSERT_EQ(back.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // 120.0 is written as 120 and parsed back as an integer, so both sides are converted to double
    // before comparing.
    EXPECT_EQ(back[i].to_number<double>(), numbers[i].to_number<double>());
  }
}

TEST(Json, DocumentThatCannotBeWrittenGivesEmptyObject) {
  // JSON has no NaN or infinity. The two writers signal this differently: the compact one gives an
  // empty object, the pretty one an empty string.
  boost::json::object doc{{"level", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(jsonCompact(doc), "{}");
  EXPECT_EQ(jsonPrettySorted(boost::json::array{std::numeric_limits<double>::infinity()}), "");
}
