#include "common/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace kestrova;

namespace {

using Writer = std::to_chars_result (*)(char*, char*, double);
using Reader = std::from_chars_result (*)(const char*, const char*, double&);

// The buffer of 400 exceeds even the 309 digits of the largest double in plain notation, so an
// error here means a failed conversion and not a lack of room. The writer adds no terminating
// zero, so the string ends at result.ptr.
std::string written(Writer write, double x) {
  char buffer[400];
  const auto result = write(buffer, buffer + sizeof buffer, x);
  EXPECT_EQ(result.ec, std::errc()) << x;
  return std::string(buffer, result.ptr);
}

// The program's forms and the stand-ins must both hold: on one library the first are the standard ones.
struct Forms {
  const char* name;
  Writer write;
  Reader read;
};
const Forms forms[] = {{"chosen", &writeDouble, &readDouble},
                       {"portable", &portable::writeDouble, &portable::readDouble}};

}  // namespace

TEST(FloatText, WritesTheShortestTextThatReadsBackTheSame) {
  struct Case {
    double x;
    const char* text;
  };
  // The shorter notation wins: 1e-4 takes five characters as 1e-04 but six as 0.0001. The 21
  // digits of 123456789012345683968 beat the 22 characters of 1.2345678901234568e+20.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {120.0, "120"},
      {8.938, "8.938"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {2.0 / 3, "0.6666666666666666"},
      {1e-3, "0.001"},  // fixed and scientific as long: fixed
      {1e-4, "1e-04"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345683968"},  // a whole number is written exactly
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Forms& form : forms)
    for (const Case& c : cases) EXPECT_EQ(written(form.write, c.x), c.text) << form.name;
}

TEST(FloatText, ReadsTheGeneralFormatAndSaysWhereItStopped) {
  struct Case {
    const char* text;
    // Distance from the start of the text to result.ptr. An out-of-range number is still consumed
    // whole, while invalid text consumes nothing.
    std::size_t consumed;
    std::errc error;
    double value;  // 7 when the reader must leave the value alone
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"8.938", 5, std::errc(), 8.938},
      {"-120", 4, std::errc(), -120},
      {"00012.50e-1", 11, std::errc(), 1.25},
      {".5", 2, std::errc(), 0.5},
      {"1.", 2, std::errc(), 1},
      {"1e", 1, std::errc(), 1},  // an exponent without digits is not part of the number
      {"1e+5x", 4, std::errc(), 1e5},
      {"4/4", 1, std::errc(), 4},
      {"0x10", 1, std::errc(), 0},  // no hexadecimal in the general format
      {"1e-320", 6, std::errc(), 1e-320},
      {"0e-400", 6, std::errc(), 0},
      {"1e400", 5, std::errc::result_out_of_range, 7},
      {"-1e400", 6, std::errc::result_out_of_range, 7},
      {"1e-400", 6, std::errc::result_out_of_range, 7},
      {"-Infinity", 9, std::errc(), -inf},
      {"", 0, std::errc::invalid_argument, 7},
      {".", 0, std::errc::invalid_argument, 7},
      {"+1", 0, std::errc::invalid_argument, 7},
      {"-", 0, std::errc::invalid_argument, 7},
  };
  for (const Forms& form : forms) {
    for (const Case& c : cases) {
      double value = 7;
      const auto result = form.read(c.text, c.text + std::strlen(c.text), value);
      EXPECT_EQ(result.ptr - c.text, static_cast<std::ptrdiff_t>(c.consumed)) << form.name << " " << c.text;
      EXPECT_EQ(result.ec, c.error) << form.name << " " << c.text;
      EXPECT_EQ(value, c.value) << form.name << " " << c.text;
    }
    double value = 0;
    // NaN differs from itself, so it cannot be a row of the table above, where values are compared
    // with EXPECT_EQ.
    const char* nan = "nan(1)";
    EXPECT_EQ(form.read(nan, nan + 6, value).ptr, nan + 6) << form.name;
    EXPECT_TRUE(std::isnan(value)) << form.name;
  }
}

// Doubles of every exponent: each is written by the stand-in as the standard library writes it, and reads back.
TEST(FloatText, TheStandInsAgreeWithTheChosenFormsOnAnyDouble) {
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values, spread the cases over the exponents, very small and very
    // large ones included. About one pattern in 2048 has the exponent of infinities and NaNs.
    const std::uint64_t bits = random();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isnan(x)) continue;
    const std::string text = written(&portable::writeDouble, x);
    ASSERT_EQ(text, written(&writeDouble, x)) << "bits " << bits;
    double back = 0;
    portable::readDouble(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, x) << text;
    double chosen = 0;
    readDouble(text.data(), text.data() + text.size(), chosen);
    ASSERT_EQ(chosen, x) << text;
  }
}

TEST(FloatText, AShortBufferIsRefused) {
  // 8.9375 needs six characters, two more than fit.
  char buffer[4];
  for (const Forms& form : forms)
    EXPECT_EQ(form.write(buffer, buffer + sizeof buffer, 8.9375).ec, std::errc::value_too_large) << form.name;
}
