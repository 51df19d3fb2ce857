#include "shell/local_announcement.h"

namespace kestrova {

namespace {

constexpr std::size_t labelBytes = 63;
// A TXT entry holds 255 bytes, "name=" included.
constexpr std::size_t txtValueBytes = 250;

// The longest prefix of `text` within `bytes` that does not end inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string announcedName(const std::string& computerName) {
  const std::string name = cutUtf8(computerName, labelBytes);
  return name.empty() ? "Kestrova Link" : name;
}

std::vector<AdvertisedService> watchServerServices(const std::string& computerName, std::uint16_t port) {
  const std::string name = "name=" + cutUtf8(computerName, txtValueBytes);
  return {
      {watchServiceType, port, {"proto=" + std::to_string(watchProtocolVersion), name}},
      {"_http._tcp", port, {std::string("path=") + browserPagePath}},
  };
}

}  // namespace kestrova
