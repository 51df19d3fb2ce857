/*
 * Checks the command line at two levels. Some tests hand argument lists straight to parseOptions
 * and compare the error text and the parsed values; the others start the built program through a
 * shell and judge it by its exit status, its merged output and the files it leaves behind. The
 * store test works in a temporary folder with a cleared environment, and its steps build on one
 * another: list, forget, a refused key change, then a confirmed one.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrova;

TEST(Options, ParsesKnownOptionsAndRejectsTheRest) {
  // midi is compared only when ok is true; a rejected list needs nothing but a non-empty error.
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
      // An absent option reads as "" here, so the empty argument list can share the table with the
      // cases that name a value.
      EXPECT_EQ(parsed.options.midi.value_or(""), c.midi);
    }
  }
}

namespace {
// status is the exit code, or -1 when the pipe could not be opened or the program did not exit
// normally. out holds stdout and stderr together.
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
  // pclose gives a wait status, not an exit code, and WEXITSTATUS means something only after
  // WIFEXITED. Output is read to its end first, so the child cannot block on a full pipe.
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
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(version.out.rfind("kestrova-link ", 0), 0u);
  const ProgramRun bad = runProgram("--nope");
  EXPECT_EQ(bad.status, 2);
  // One line break in the merged output: the complaint about an unknown option stays on a single
  // line.
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1);
}

TEST(Options, AccessCommands) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    AccessCommand::Kind kind;
    std::string name;
    bool confirmed;
  };
  using K = AccessCommand::Kind;
  // A name may follow as its own argument or after "=", and spaces in it survive. --yes counts
  // even when it precedes --new-key.
  const Case cases[] = {
      {{"--devices"}, true, K::devices, "", false},
      {{"--forget", "Chrome on Android"}, true, K::forget, "Chrome on Android", false},
      {{"--forget=QR code"}, true, K::forget, "QR code", false},
      {{"--forget"}, false, K::forget, "", false},
      {{"--new-key"}, true, K::newKey, "", false},
      {{"--yes", "--new-key"}, true, K::newKey, "", true},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.error.empty(), c.ok) << c.args[0];
    if (!c.ok) continue;
    // Fatal on purpose, because the lines below dereference access.
    ASSERT_TRUE(parsed.options.access) << c.args[0];
    EXPECT_EQ(parsed.options.access->kind, c.kind);
    EXPECT_EQ(parsed.options.access->name, c.name);
    EXPECT_EQ(parsed.options.access->confirmed, c.confirmed);
  }
}

// With no program listening, the commands change the key store (here the file store of a home of their own), and
// print no key.
TEST(Program, AccessCommandsWithoutARunningProgramChangeTheStoreAndPrintNoKey) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/kestrova-access-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string data = std::string(folder) + "/data/kestrova-link";
  ASSERT_EQ(std::system(("mkdir -p " + data).c_str()), 0);
  const std::string watchKey(43, 'w'), browserKey(43, 'b');
  auto write = [](const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    ::chmod(path.c_str(), 0600);
  };
  // A file that cannot be opened reads as an empty string.
  auto read = [](const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
      for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
      std::fclose(file);
    }
    return text;
  };
  write(data + "/key", watchKey);
  write(data + "/browsers", R"({"browsers":[{"name":"Firefox","address":"192.168.1.66","paired":1800000000,)"
                            R"("seen":0,"key":")" +
                                browserKey + R"("}]})");
  // Port 1: nobody listens there, so the store is used.
  const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + std::string(folder) + " XDG_DATA_HOME=" + folder +
                          "/data DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent KESTROVA_PORT=1 ";
  // Input comes from /dev/null, so a command that wants an answer finds no terminal. args goes
  // through the shell unquoted, so a space separates arguments.
  auto run = [&](const std::string& args) {
    FILE* pipe = popen((env + KESTROVA_BINARY + " " + args + " 2>&1 </dev/null").c_str(), "r");
    std::string out;
    for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
    const int status = pclose(pipe);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };

  const auto listed = run("--devices");
  EXPECT_EQ(listed.first, 0) << listed.second;
  EXPECT_NE(listed.second.find("Firefox  192.168.1.66"), std::string::npos) << listed.second;
  EXPECT_EQ(run("--forget Nobody").first, 1);
  const auto forgotten = run("--forget Firefox");
  EXPECT_EQ(forgotten.first, 0) << forgotten.second;
  EXPECT_EQ(read(data + "/browsers").find(browserKey), std::string::npos);

  const auto unasked = run("--new-key");  // no terminal to ask on, and no --yes
  EXPECT_EQ(unasked.first, 1);
  EXPECT_NE(unasked.second.find("the watch"), std::string::npos) << "the warning comes first";
  // The refused run must leave the key untouched; this has to be checked before the confirmed run
  // replaces it.
  EXPECT_EQ(read(data + "/key"), watchKey);
  const auto replaced = run("--new-key --yes");
  EXPECT_EQ(replaced.first, 0) << replaced.second;
  const std::string newKey = read(data + "/key");
  // Cut to 43 characters because the stored key now ends in a line break while watchKey has none;
  // comparing whole strings would differ even if the key had stayed the same.
  EXPECT_NE(newKey.substr(0, 43), watchKey);
  EXPECT_EQ(newKey.size(), 44u);  // 43 characters and a line break
  for (const auto& out : {listed.second, forgotten.second, replaced.second}) {
    EXPECT_EQ(out.find(browserKey), std::string::npos);
    EXPECT_EQ(out.find(newKey.substr(0, 43)), std::string::npos);
  }
  std::system(("rm -rf " + std::string(folder)).c_str());
}
