#pragma once
// Secrets never become names: a computer's key and a pairing code are known inside the service only by their
// SHA-256, which is also what goes into Redis and the metrics.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::relay_service {

// Lower-case hexadecimal SHA-256 of the text.
std::string sha256Hex(std::string_view text);
// Bytes as lower-case hexadecimal.
std::string hexOf(const unsigned char* bytes, std::size_t size);

// A key as the computer sends it: URL-safe Base64 text of a sensible length (the computer's key is 43
// characters; a key taken over from an older install may be longer).
bool plausibleKey(std::string_view key);

// The internal name of the computer's channel for a key.
inline std::string channelOf(std::string_view key) { return sha256Hex(key); }

}  // namespace kestrova::relay_service
