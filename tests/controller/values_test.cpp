/*
 * Checks the functions that turn raw surface values into what is shown: fader positions into
 * decibel text, button lights into an automation mode, pan text into a number and meter levels
 * into a fraction. Each is called directly on tables of inputs, with the edges of the ranges
 * included.
 */
#include "strips/values.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace kestrova {
namespace {

TEST(FaderValues, DecibelText) {
  struct Case {
    int raw;
    const char* want;
  };
  // Raw values up to 127, negative ones included, read as minus infinity, and from 14848 on the
  // text stays at +6.0.
  const Case cases[] = {
      {0, "-\u221E"},  {127, "-\u221E"}, {-5, "-\u221E"}, {128, "-81.8"},  {256, "-67.6"},  {12288, "-0.4"},
      {12458, "+0.0"}, {12400, "-0.1"},  {12800, "+0.8"}, {14848, "+6.0"}, {16383, "+6.0"}, {99999, "+6.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(faderDB(c.raw), c.want) << c.raw;
}

TEST(FaderValues, UnityIsZeroDecibels) {
  EXPECT_EQ(unityFader(), 12458);
  EXPECT_EQ(faderDB(unityFader()), "+0.0");
}

TEST(FaderValues, AutomationModeFromLights) {
  struct Case {
    std::vector<int> lit;
    const char* want;
  };
  // When two lights are on, touch and trim win over read, and latch over write.
  const Case cases[] = {
      {{}, "off"},       {{0x4A}, "read"},        {{0x4C}, "trim"},        {{0x4B}, "write"},      {{0x4E}, "latch"},
      {{0x4D}, "touch"}, {{0x4A, 0x4D}, "touch"}, {{0x4B, 0x4E}, "latch"}, {{0x4A, 0x4C}, "trim"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 128> lights{};
    for (int n : c.lit) lights[n] = 0x7F;
    EXPECT_EQ(automationModeOf(lights), c.want) << c.want;
  }
  std::array<std::uint8_t, 128> dim{};
  dim[0x4A] = 1;  // any non-zero value is lit
  EXPECT_EQ(automationModeOf(dim), "read");
}

TEST(FaderValues, PanText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // One leading plus is dropped and the rest is read as an integer, hence "+-3" gives -3. A number
  // too large for int gives nothing.
  const Case cases[] = {
      {"+12", 12},
      {"-5", -5},
      {"0", 0},
      {"+", std::nullopt},
      {"C", std::nullopt},
      {"", std::nullopt},
      {"- 5", std::nullopt},
      {"5 ", std::nullopt},
      {"-", std::nullopt},
      {"+-3", -3},
      {"--3", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999", std::nullopt},
      {"-2147483648", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(panValue(c.text), c.want) << '"' << c.text << '"';
}

// Full scale is 12 and negative levels count as 0. The doubles are compared exactly, so the
// rounding has to yield the very value of the literal.
TEST(FaderValues, MeterFractionHasTwoDecimals) {
  EXPECT_EQ(meterFraction(6), 0.5);
  EXPECT_EQ(meterFraction(12), 1.0);
  EXPECT_EQ(meterFraction(0), 0.0);
  EXPECT_EQ(meterFraction(-3), 0.0);
  EXPECT_EQ(meterFraction(1), 0.08);    // 8.33 -> 8
  EXPECT_EQ(meterFraction(1.5), 0.13);  // 12.5 -> 13, halves away from zero
}

}  // namespace
}  // namespace kestrova
