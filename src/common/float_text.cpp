#include "common/float_text.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// libstdc++ announces the floating overloads with this value; libc++ 14 does not.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define KESTROVA_STD_FLOAT_CHARS 1
#else
#define KESTROVA_STD_FLOAT_CHARS 0
#endif

namespace kestrova {

std::to_chars_result writeDouble(char* first, char* last, double value) {
#if KESTROVA_STD_FLOAT_CHARS
  return std::to_chars(first, last, value);
#else
  return portable::writeDouble(first, last, value);
#endif
}

std::from_chars_result readDouble(const char* first, const char* last, double& value) {
#if KESTROVA_STD_FLOAT_CHARS
  return std::from_chars(first, last, value, std::chars_format::general);
#else
  return portable::readDouble(first, last, value);
#endif
}

namespace portable {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether [at, last) starts with `word`, ignoring case.
bool startsWith(const char* at, const char* last, const char* word) {
  const std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(last - at) < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lower(at[i]) != word[i]) return false;
  return true;
}

// strtod reads the decimal point of the C library's current locale, which a desktop toolkit may have set.
char localeDecimalPoint() {
  const std::lconv* conventions = std::localeconv();
  return conventions && conventions->decimal_point && conventions->decimal_point[0] ? conventions->decimal_point[0]
                                                                                    : '.';
}

// `digits` rounded to `precision` significant digits, as "d.ddd" with '.' and its decimal exponent.
struct Scientific {
  std::string digits;  // significant digits only, no point
  int exponent = 0;
};

Scientific roundTo(double magnitude, int precision) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", precision - 1, magnitude);
  Scientific out;
  const char* p = text;
  for (; *p && *p != 'e'; ++p)
    if (isDigit(*p)) out.digits += *p;
  if (*p == 'e') out.exponent = std::atoi(p + 1);
  return out;
}

std::string scientificText(const Scientific& s) {
  std::string text(1, s.digits[0]);
  if (s.digits.size() > 1) text += '.' + s.digits.substr(1);
  const int e = s.exponent < 0 ? -s.exponent : s.exponent;
  text += s.exponent < 0 ? "e-" : "e+";
  if (e < 10) text += '0';
  text += std::to_string(e);
  return text;
}

std::string fixedText(const Scientific& s, double magnitude) {
  const int n = static_cast<int>(s.digits.size());
  if (s.exponent < 0) return "0." + std::string(static_cast<std::size_t>(-s.exponent - 1), '0') + s.digits;
  if (n <= s.exponent + 1) {
    // A whole number: its exact digits, which are as long as the shortest ones padded with zeros and closer.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", magnitude);
    return text;
  }
  return s.digits.substr(0, static_cast<std::size_t>(s.exponent + 1)) + '.' +
         s.digits.substr(static_cast<std::size_t>(s.exponent + 1));
}

double readBack(const std::string& text) {
  double value = 0;
  readDouble(text.data(), text.data() + text.size(), value);
  return value;
}

std::to_chars_result copyOut(const std::string& text, char* first, char* last) {
  if (static_cast<std::size_t>(last - first) < text.size()) return {last, std::errc::value_too_large};
  std::memcpy(first, text.data(), text.size());
  return {first + text.size(), std::errc()};
}

}  // namespace

std::to_chars_result writeDouble(char* first, char* last, double value) {
  std::string text = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (std::isnan(value)) return copyOut(text + "nan", first, last);
  if (std::isinf(value)) return copyOut(text + "inf", first, last);
  if (magnitude == 0) return copyOut(text + "0", first, last);
  // The fewest significant digits that read back as the same double; 17 always do.
  Scientific shortest;
  for (int precision = 1; precision <= 17; ++precision) {
    shortest = roundTo(magnitude, precision);
    if (readBack(scientificText(shortest)) == magnitude) break;
  }
  while (shortest.digits.size() > 1 && shortest.digits.back() == '0') shortest.digits.pop_back();
  // Fixed or scientific, whichever is shorter; fixed on a tie.
  const std::string fixed = fixedText(shortest, magnitude), scientific = scientificText(shortest);
  return copyOut(text + (fixed.size() <= scientific.size() ? fixed : scientific), first, last);
}

std::from_chars_result readDouble(const char* first, const char* last, double& value) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (startsWith(p, last, "inf")) {
    p += startsWith(p, last, "infinity") ? 8 : 3;
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return {p, std::errc()};
  }
  if (startsWith(p, last, "nan")) {
    p += 3;
    // "nan(chars)": the parenthesised part only counts when it is closed.
    if (p != last && *p == '(') {
      const char* q = p + 1;
      while (q != last && (isDigit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) ++q;
      if (q != last && *q == ')') p = q + 1;
    }
    value = negative ? -std::nan("") : std::nan("");
    return {p, std::errc()};
  }
  // digits [. digits] [e [sign] digits], with at least one digit before the exponent.
  std::string copy = negative ? "-" : "";
  bool nonZero = false;
  std::size_t mantissaDigits = 0;
  for (; p != last && isDigit(*p); ++p, ++mantissaDigits) {
    copy += *p;
    nonZero = nonZero || *p != '0';
  }
  if (p != last && *p == '.') {
    const char* q = p + 1;
    std::string fraction;
    for (; q != last && isDigit(*q); ++q) {
      fraction += *q;
      nonZero = nonZero || *q != '0';
    }
    if (mantissaDigits + fraction.size() > 0) {
      copy += localeDecimalPoint();
      copy += fraction;
      mantissaDigits += fraction.size();
      p = q;
    }
  }
  if (mantissaDigits == 0) return {first, std::errc::invalid_argument};
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    std::string exponent = "e";
    if (q != last && (*q == '+' || *q == '-')) exponent += *q++;
    const char* digits = q;
    for (; q != last && isDigit(*q); ++q) exponent += *q;
    if (q != digits) {
      copy += exponent;
      p = q;
    }
  }
  const double parsed = std::strtod(copy.c_str(), nullptr);
  // Out of range, as the standard form says it: too large to hold, or not zero yet read as zero. The value is then
  // left as it was.
  if (std::isinf(parsed) || (parsed == 0 && nonZero)) return {p, std::errc::result_out_of_range};
  value = parsed;
  return {p, std::errc()};
}

}  // namespace portable

}  // namespace kestrova
