#include "relay_service/names.h"

#include <openssl/evp.h>

#include <algorithm>

namespace kestrova::relay_service {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  // Every relayed request names its channel this way: the algorithm is looked up once, not on every call (which
  // costs more than hashing a key).
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, fetched ? fetched : EVP_sha256(), nullptr);
  return hexOf(digest, length);
}

bool plausibleKey(std::string_view key) {
  if (key.size() < 32 || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace kestrova::relay_service
