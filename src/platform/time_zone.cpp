#include "platform/time_zone.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace kestrova {

namespace {

constexpr std::string_view zoneFolder = "/usr/share/zoneinfo/";

// An identifier of the zone database: letters, digits and "/_-+", not a path that climbs out of the database.
bool looksLikeZone(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool known(std::string_view name) {
  std::error_code ignored;
  return looksLikeZone(name) && std::filesystem::is_regular_file(std::string(zoneFolder) + std::string(name), ignored);
}

}  // namespace

std::string currentTimeZone() { return timeZoneFrom(std::getenv("TZ"), "/etc"); }

std::string timeZoneFrom(const char* tz, const std::string& etc) {
  // TZ names a zone as ":Europe/Berlin" or "Europe/Berlin"; POSIX rules such as "CET-1CEST" name no zone.
  if (tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (name.starts_with(zoneFolder)) name.remove_prefix(zoneFolder.size());
    if (known(name)) return std::string(name);
  }
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink(etc + "/localtime", error);
  if (!error) {
    const std::string target = link.lexically_normal().string();
    const auto at = target.find("zoneinfo/");
    if (at != std::string::npos) {
      std::string name = target.substr(at + 9);
      if (looksLikeZone(name)) return name;
    }
  }
  std::ifstream file(etc + "/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (looksLikeZone(line)) return line;
  }
  return "UTC";
}

}  // namespace kestrova
