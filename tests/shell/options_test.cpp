#include "shell/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

using namespace kestrova;

TEST(Options, ParsesKnownOptionsAndRejectsTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string midi;
  };
  for (const Case& c :
       {Case{{}, true, ""}, Case{{"--midi=jack"}, true, "jack"}, Case{{"--midi", "none"}, true, "none"},
        Case{{"--midi"}, false, ""}, Case{{"--midi=coremidi"}, false, ""}, Case{{"--frobnicate"}, false, ""}}) {
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.error.empty(), c.ok) << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.options.midi.value_or(""), c.midi);
    }
  }
}

namespace {
struct ProgramRun {
  int status;
  std::string out;
};
ProgramRun runProgram(const std::string& args) {
  ProgramRun run{-1, {}};
  FILE* pipe = popen((std::string(KESTROVA_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 512> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
}  // namespace

TEST(Program, HelpVersionAndUnknownOption) {
  const ProgramRun help = runProgram("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("KESTROVA_PORT"), std::string::npos);
  const ProgramRun version = runProgram("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kestrova-link ", 0), 0u);
  const ProgramRun bad = runProgram("--nope");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1);
}
