#pragma once
// Reading a request target into a path and its parameters, and the number rules the routes share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct RequestTarget {
  std::string path = "/";
  // First occurrence of a name wins; a name without '=' has the empty value.
  std::map<std::string, std::string, std::less<>> params;

  const std::string* param(std::string_view name) const;
};

// Percent-decodes path and parameters; '+' stays '+'. An unparsable target is "/" without parameters.
RequestTarget parseTarget(std::string_view target);

// Whole text: optional sign, then decimal digits, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// Whole text: decimal floating point with optional sign, fraction and exponent; finite.
std::optional<double> parseReal(std::string_view text);
// Pieces separated by spaces; each one of hexadecimal digits worth 0 to FF becomes a byte, others are dropped.
std::vector<std::uint8_t> parseHexBytes(std::string_view text);

}  // namespace kestrova
