// What a person meets of the installed programs besides running them: the man pages say what --help says (every
// option and variable, in both directions), and --version names the version, the commit and the build type.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Roff's escaped hyphens and font changes, as plain text.
std::string plainRoff(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// Long and short options, and the program's environment variables.
std::set<std::string> namesIn(const std::string& text) {
  std::set<std::string> names;
  const std::regex name(R"((^|[\s\[(|,])(--[a-z][a-z0-9-]*[a-z0-9]|-[a-zA-Z]\b|KESTROVA_[A-Z_]+))");
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) names.insert((*it)[2]);
  return names;
}

// The sections that describe the program's own command line; the rest may quote other commands (systemctl --user).
std::string interfaceSections(const std::string& page) {
  std::string kept;
  bool keep = false;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SH ", 0) == 0) keep = line == ".SH SYNOPSIS" || line == ".SH OPTIONS" || line == ".SH ENVIRONMENT";
    if (keep) kept += line + "\n";
  }
  return kept;
}

struct Program {
  const char* name;
  const char* binary;
};
const Program programs[] = {{"kestrova-link", KESTROVA_BINARY}, {"kestrova-relay", KESTROVA_RELAY_BINARY}};

}  // namespace

TEST(ManPage, NamesWhatHelpNamesAndNothingElse) {
  for (const Program& p : programs) {
    const std::string page =
        plainRoff(interfaceSections(readFile(std::string(KESTROVA_DIST_DIR) + "/man/" + p.name + ".1")));
    ASSERT_NE(page.find(".SH OPTIONS"), std::string::npos) << p.name;
    const std::set<std::string> help = namesIn(run(std::string(p.binary) + " --help"));
    ASSERT_TRUE(help.count("--help")) << p.name << " --help did not run";
    const std::set<std::string> documented = namesIn(page);
    for (const std::string& name : help) EXPECT_TRUE(documented.count(name)) << p.name << ".1 lacks " << name;
    for (const std::string& name : documented) {
      EXPECT_TRUE(help.count(name)) << p.name << ".1 names " << name << ", which --help does not";
    }
  }
}

TEST(ManPage, RendersWithoutWarnings) {
  if (run("command -v groff").empty()) {
    if (std::getenv("KESTROVA_REQUIRE_GROFF")) FAIL() << "KESTROVA_REQUIRE_GROFF is set but groff is not installed";
    GTEST_SKIP() << "groff is not installed";
  }
  for (const Program& p : programs) {
    const std::string page = std::string(KESTROVA_DIST_DIR) + "/man/" + p.name + ".1";
    EXPECT_EQ(run("groff -man -Tutf8 -ww -z " + page), "") << p.name;
  }
}

TEST(Version, NamesVersionCommitAndBuildType) {
  const std::regex line(
      R"(^(kestrova-link|kestrova-relay) [0-9]+\.[0-9]+\.[0-9]+ \(commit ([0-9a-f]{7,}(-dirty)?|unknown), [A-Za-z]+ build\)\n$)");
  for (const Program& p : programs) {
    const std::string out = run(std::string(p.binary) + " --version");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_EQ(out.rfind(std::string(p.name) + " " KESTROVA_VERSION " (commit ", 0), 0u) << out;
  }
}
