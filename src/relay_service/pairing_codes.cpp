/*
 * Makes random pairing codes and brings typed ones into the same form, so that both can be
 * compared as plain text.
 */
#include "relay_service/pairing_codes.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kestrova::relay_service {

std::string makeCode() {
  std::string code;
  // Rejection sampling keeps every letter equally likely: 240 is the largest multiple of 24 below 256.
  while (code.size() < kCodeLength) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes");
    for (unsigned char b : bytes) {
      // 239 % 24 is 23, the last letter; the values 240 to 255 would favour the first 16 letters.
      // Bytes left over once the code is full are ignored.
      if (b >= 240 || code.size() == kCodeLength) continue;
      code.push_back(kCodeLetters[b % kCodeLetters.size()]);
    }
  }
  return code;
}

std::optional<std::string> normalizeCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kCodeLetters.find(c) == std::string_view::npos) return std::nullopt;
    // Refuses a letter too many; a code too short is caught after the loop.
    if (code.size() == kCodeLength) return std::nullopt;
    code.push_back(c);
  }
  if (code.size() != kCodeLength) return std::nullopt;
  return code;
}

}  // namespace kestrova::relay_service
