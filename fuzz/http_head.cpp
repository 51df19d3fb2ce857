// The request heads a peer may send: the bytes are cut at each blank line as the server does, and every head
// is parsed. For all-ASCII heads the method, target and key are checked against a plain reading of the rules.

#include "fuzz_check.h"
#include "server/http_framing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrova;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps empty pieces, so "a  b" cut at a space gives "a", "" and "b", and empty text gives one
// empty piece; callers drop the empties. The separator must not be empty, or the loop would never
// advance. The pieces are views into the text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t stop = text.find(separator, at);
    pieces.push_back(text.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
    if (stop == std::string_view::npos) return pieces;
    at = stop + separator.size();
  }
}

// Folds only A to Z, whatever the locale, and keeps the length, so offsets found in the result
// also hold in the original.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An independent, slower reading to hold the parser against. Empty lines are dropped first, so the
// request line is the first line with content, and repeated spaces count as one: "GET" alone gives
// the target "/".
void expectReading(std::string_view head, const http::RequestHead& parsed) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(head, "\r\n"))
    if (!line.empty()) lines.push_back(line);
  std::string method, target = "/";
  if (!lines.empty()) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : split(lines[0], " "))
      if (!piece.empty()) pieces.push_back(piece);
    if (!pieces.empty()) method = pieces[0];
    if (pieces.size() > 1) target = pieces[1];
  }
  std::optional<std::string> key;
  for (std::size_t i = 1; i < lines.size() && !key; ++i) {
    // 15 is the length of "x-kestrova-key:". The first such line wins, and one with nothing after
    // the colon gives an empty key, which the comparison below tells apart from no key.
    if (lower(lines[i]).starts_with("x-kestrova-key:")) key = std::string(trimmed(lines[i].substr(15)));
  }
  fuzz::check(parsed.method == method, "method", method);
  fuzz::check(parsed.target == target, "target", target);
  fuzz::check(parsed.key == key, "key");
}

void checkHead(std::string_view head) {
  const http::RequestHead parsed = http::parseHead(head);
  fuzz::check(!parsed.target.empty(), "empty target");
  for (const std::string* text : {&parsed.method, &parsed.target}) {
    fuzz::check(fuzz::validUtf8(*text), "request line is not valid UTF-8", *text);
    fuzz::check(text->find(' ') == std::string::npos && text->find("\r\n") == std::string::npos,
                "request line piece holds a separator", *text);
  }
  // An absent header is fine; the agent is checked only here, as the plain reading leaves it out.
  for (const auto* header : {&parsed.key, &parsed.agent}) {
    if (!*header) continue;
    const std::string& value = **header;
    fuzz::check(fuzz::validUtf8(value), "header value is not valid UTF-8", value);
    fuzz::check(value.find("\r\n") == std::string::npos, "header value runs over a line end", value);
    fuzz::check(
        value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' && value.back() != '\t'),
        "header value is not trimmed", value);
  }
  if (ascii(head)) expectReading(head, parsed);

  const std::string expected = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
  // An absent key equals no string, so keyMatches must refuse it too.
  fuzz::check(http::keyMatches(parsed.key, expected) == (parsed.key == expected), "key comparison");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  for (;;) {
    // The search starts at from, but the result counts from the start of the bytes.
    const std::size_t end = http::findHeadEnd(bytes, from);
    if (end == std::string_view::npos) break;
    fuzz::check(end >= from && bytes.substr(end, 4) == "\r\n\r\n", "head end");
    // The end must be the earliest one: a blank line inside the head would mean two requests were
    // read as one.
    fuzz::check(bytes.substr(from, end - from).find("\r\n\r\n") == std::string_view::npos, "missed a head end");
    checkHead(bytes.substr(from, end - from));
    from = end + 4;
  }
  // Bytes without a blank line are parsed whole as well: the parser must hold for any text, and the fuzzer
  // then reaches it without first having to find the separator.
  if (from == 0) checkHead(bytes);
  return 0;
}
