#include "common/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace kestrova {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one (overlong forms, surrogates
// and code points past U+10FFFF are invalid too).
std::size_t validSequence(std::string_view s, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

// How many bytes one replacement character stands for: the longest prefix of a sequence that could still have
// become valid (the maximal-subpart rule used by most decoders), at least one byte.
std::size_t invalidSpan(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t expected;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  if (i < s.size() && byte(i) >= low && byte(i) <= high) {
    ++i;
    while (i < expected && i < s.size() && (byte(i) & 0xC0) == 0x80) ++i;
  }
  return i;
}

template <class Emit>
void decodeEach(std::string_view bytes, Emit emit) {
  while (!bytes.empty()) {
    char32_t codePoint;
    if (std::size_t length = validSequence(bytes, codePoint)) {
      emit(codePoint);
      bytes.remove_prefix(length);
    } else {
      emit(kReplacement);
      bytes.remove_prefix(invalidSpan(bytes));
    }
  }
}

}  // namespace

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string utf8Decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  decodeEach(bytes, [&](char32_t c) { out += c; });
  return out;
}

std::string utf8Sanitize(std::string_view bytes) {
  // Most text is valid already (every relayed reply goes through here): what is valid is copied whole, and only what
  // follows the first fault is decoded and written again.
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    if (static_cast<unsigned char>(bytes[valid]) < 0x80) {
      ++valid;
      continue;
    }
    char32_t ignored;
    const std::size_t length = validSequence(bytes.substr(valid), ignored);
    if (length == 0) break;
    valid += length;
  }
  std::string out(bytes.substr(0, valid));
  if (valid == bytes.size()) return out;
  out.reserve(bytes.size());
  decodeEach(bytes.substr(valid), [&](char32_t c) { appendUtf8(out, c); });
  return out;
}

bool isSpace(char32_t c) {
  if (c == U'\t') return true;
  return c <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

std::string trimSpace(std::string_view text) {
  const std::u32string decoded = utf8Decode(text);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && isSpace(decoded[begin])) ++begin;
  while (end > begin && isSpace(decoded[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) appendUtf8(out, decoded[i]);
  return out;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decodeEach(text, [&](char32_t c) {
    appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  });
  return out;
}

bool charPerByte(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> clusters;
  // The usual case, the time display on every change among them.
  if (charPerByte(text)) {
    clusters.reserve(text.size());
    for (char c : text) clusters.emplace_back(1, c);
    return clusters;
  }
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  bool first = true;
  decodeEach(text, [&](char32_t c) {
    if (first || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                  static_cast<utf8proc_int32_t>(c), &state)) {
      clusters.emplace_back();
    }
    appendUtf8(clusters.back(), c);
    previous = c;
    first = false;
  });
  return clusters;
}

}  // namespace kestrova
