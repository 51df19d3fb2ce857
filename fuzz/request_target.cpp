// Request targets as the router reads them: path and parameters, the number rules, and the command a target
// asks for. Numbers that parse are checked against the C library's reading of the same text.

#include "server/request_target.h"
#include "fuzz_check.h"
#include "server/route_commands.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace kestrova;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void checkInteger(const std::string& text) {
  const auto value = parseInteger(text);
  std::string_view body = text;
  const bool signedText = !body.empty() && (body.front() == '+' || body.front() == '-');
  if (signedText) body.remove_prefix(1);
  if (!digits(body)) {
    fuzz::check(!value, "integer accepted a malformed text", text);
    return;
  }
  // The same text through strtoll: equal when it fits, refused when it does not.
  errno = 0;
  const long long reference = std::strtoll(text.c_str(), nullptr, 10);
  const bool fits = errno != ERANGE;
  fuzz::check(value.has_value() == fits, "integer range", text);
  if (value) fuzz::check(*value == reference, "integer value", text);
}

void checkReal(const std::string& text) {
  const auto value = parseReal(text);
  if (!value) return;
  fuzz::check(std::isfinite(*value), "real not finite", text);
  const double reference = std::strtod(text.c_str(), nullptr);
  // Values below the smallest normal double may come out as zero; everything else must agree exactly.
  if (std::fpclassify(reference) == FP_NORMAL || reference == 0) {
    fuzz::check(*value == reference, "real value", text);
  } else {
    fuzz::check(std::fabs(*value) < 1e-300, "real value", text);
  }
}

void checkHex(const std::string& text) {
  const auto bytes = parseHexBytes(text);
  std::size_t pieces = 0;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at < text.size()) ++pieces;
    while (at < text.size() && text[at] != ' ') ++at;
  }
  fuzz::check(bytes.size() <= pieces, "more bytes than pieces", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const RequestTarget parsed = parseTarget(target);
  fuzz::check(fuzz::validUtf8(parsed.path), "path is not valid UTF-8", parsed.path);
  for (const auto& [name, value] : parsed.params) {
    fuzz::check(fuzz::validUtf8(name) && fuzz::validUtf8(value), "parameter is not valid UTF-8", name);
    checkInteger(value);
    checkReal(value);
    checkHex(value);
  }
  // The whole input as one value too: parameters rarely hold the odd bytes the fuzzer makes.
  const std::string whole(target);
  checkInteger(whole);
  checkReal(whole);
  checkHex(whole);

  if (const auto command = commandFor(parsed)) {
    if (const auto* track = std::get_if<command::Track>(&*command)) {
      fuzz::check(parsed.param("n") && parsed.param("a"), "track command without its parameters");
      fuzz::check(track->on.has_value() == (parsed.param("on") != nullptr), "track on");
    }
  }
  return 0;
}
