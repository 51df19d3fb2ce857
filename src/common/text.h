#pragma once
// Unicode text helpers. Text is UTF-8 in std::string throughout the program.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Decodes UTF-8; each invalid or truncated sequence becomes U+FFFD.
std::u32string utf8Decode(std::string_view bytes);
// The same decoding, written back as valid UTF-8.
std::string utf8Sanitize(std::string_view bytes);
void appendUtf8(std::string& out, char32_t codePoint);

// True for spaces, tabs and the other Unicode space separators; line breaks are not white space here.
bool isSpace(char32_t codePoint);
// Removes white space (as isSpace) from both ends. Invalid UTF-8 is replaced first.
std::string trimSpace(std::string_view text);

// Full Unicode lower-casing.
std::string lowerCase(std::string_view text);
// ASCII without CR: every byte is a user-perceived character of its own, and no Unicode tables are needed.
bool charPerByte(std::string_view text);
// Extended grapheme clusters, each as its own UTF-8 text.
std::vector<std::string> graphemes(std::string_view text);

}  // namespace kestrova
