#include "server/request_target.h"

#include "common/float_text.h"
#include "common/text.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrova {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding can yield bytes that are no UTF-8; such text would reach the activity log and the documents.
std::string validText(std::string text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text : utf8Sanitize(text);
}

// For an unsigned decimal number of valid shape: whether its magnitude is below 1 (its decimal order negative).
bool belowOne(std::string_view number) {
  long long order = -1;
  bool found = false;
  std::size_t i = 0;
  for (long long place = 0; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') continue;
    if (!found && number[i] != '0') {
      found = true;
      order = place;
    }
    ++place;
  }
  const std::size_t point = std::min(number.find('.'), std::min(number.find_first_of("eE"), number.size()));
  order = static_cast<long long>(point) - 1 - order;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return !found || order + exponent < 0;
}

}  // namespace

const std::string* RequestTarget::param(std::string_view name) const {
  const auto found = params.find(name);
  return found == params.end() ? nullptr : &found->second;
}

RequestTarget parseTarget(std::string_view target) {
  RequestTarget result;
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return result;
  // Boost.URL 1.81 reads past the end when it walks the parameters of an empty query followed by a fragment
  // ("/?#"). The fragment plays no part here, so what comes before it is read instead (it parses as well).
  if (parsed->has_fragment()) parsed = boost::urls::parse_uri_reference(target.substr(0, target.find('#')));
  if (!parsed) return result;
  const boost::urls::url_view& url = *parsed;
  result.path = validText(url.path());
  // Query text is taken literally: a '+' is a plus sign, not a space.
  for (const auto& item : url.params(boost::urls::encoding_opts(false, false, false))) {
    result.params.try_emplace(validText(item.key), item.has_value ? validText(item.value) : std::string());
  }
  return result;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signedText = negative ? "-" : "";
  signedText += digits;
  std::int64_t value = 0;
  const auto end = signedText.data() + signedText.size();
  const auto result = std::from_chars(signedText.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parseReal(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  // Shape check first: from_chars alone would also take "inf", "nan" and hexadecimal forms.
  std::size_t i = 0, whole = 0, fraction = 0;
  while (i < rest.size() && isDigit(rest[i])) ++i, ++whole;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < rest.size() && isDigit(rest[i])) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;

  std::string plain(text.front() == '+' ? text.substr(1) : text);
  double value = 0;
  const auto end = plain.data() + plain.size();
  const auto result = readDouble(plain.data(), end, value);
  if (result.ec == std::errc::result_out_of_range && result.ptr == end && belowOne(rest)) {
    return text.front() == '-' ? -0.0 : 0.0;  // too small to hold: it is zero as a double
  }
  // An exponent too large to hold would make an infinite step; such a value counts as missing.
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::uint8_t> parseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t stop = text.find(' ', at);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view piece = text.substr(at, stop - at);
    at = stop;
    if (piece.empty()) continue;
    unsigned value = 0;
    bool valid = true;
    for (char c : piece) {
      const int digit = hexValue(c);
      if (digit < 0) {
        valid = false;
        break;
      }
      value = value * 16 + static_cast<unsigned>(digit);
      if (value > 0xFF) {
        valid = false;
        break;
      }
    }
    if (valid) bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

}  // namespace kestrova
