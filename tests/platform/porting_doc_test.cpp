// docs/PORTING.md is the map a macOS port starts from: every interface in src/platform/ has its section there,
// saying what the Linux backend is and which macOS API will implement it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path root = std::filesystem::path(KESTROVA_TEST_DATA) / ".." / "..";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TEST(PortingGuide, EveryPlatformInterfaceHasItsSection) {
  const std::string guide = readAll(root / "docs" / "PORTING.md");
  ASSERT_FALSE(guide.empty()) << "docs/PORTING.md is missing";
  std::vector<std::string> headers;
  for (const auto& entry : std::filesystem::directory_iterator(root / "src" / "platform"))
    if (entry.is_regular_file() && entry.path().extension() == ".h") headers.push_back(entry.path().filename());
  ASSERT_FALSE(headers.empty());
  for (const std::string& header : headers) {
    const std::string heading = "\n### `platform/" + header + "`";
    const auto at = guide.find(heading);
    if (at == std::string::npos) {
      ADD_FAILURE() << "docs/PORTING.md has no section \"### `platform/" << header << "`\"";
      continue;
    }
    const auto end = guide.find("\n#", at + heading.size());
    const std::string section = guide.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(section.find("**Linux:**"), std::string::npos) << header << ": its Linux backend is not named";
    EXPECT_NE(section.find("**macOS:**"), std::string::npos) << header << ": its macOS API is not named";
  }
}
