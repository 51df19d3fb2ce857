// Open at login through the XDG autostart folder.

#include "platform/linux/autostart_login_item.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kestrova;

namespace {
// A file that is missing or cannot be opened reads as an empty string, so a lost entry shows up as
// a failed search in the caller and not as an error here.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

// Goes through one full cycle in an empty home: off, on, off, and off again. The path is checked
// first because the later steps read the entry from there. Searching for "\nExec=/" ties the key
// to the start of a line and asks for an absolute program path.
TEST(AutostartLoginItem, EnableWritesAnEntryThatStartsTheProgramAsALoginLaunchAndDisableRemovesIt) {
  test::TempHome home;
  AutostartLoginItem item;
  EXPECT_EQ(item.path(), home.root() + "/config/autostart/kestrova-link.desktop");
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.enable());
  EXPECT_TRUE(item.enabled());
  const std::string entry = read(item.path());
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nExec=/"), std::string::npos) << entry;
  EXPECT_NE(entry.find(" --login\n"), std::string::npos) << entry;
  ASSERT_TRUE(item.disable());
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(item.disable()) << "already off is not a failure";
}

TEST(AutostartLoginItem, ProgramPathsAreQuotedAsDesktopEntriesNeed) {
  struct Case {
    std::string program, exec;
  };
  // The plain path stays unquoted, while a space is enough to bring quotes; --login stays outside
  // them as an argument of its own. In the third case % doubles to %%, since a single % starts a
  // field code, and $ becomes \$ inside the quotes and then \\$ once the string value escapes the
  // backslash again.
  for (const Case& c : {Case{"/usr/bin/kestrova-link", "Exec=/usr/bin/kestrova-link --login\n"},
                        Case{"/opt/My Apps/kestrova-link", "Exec=\"/opt/My Apps/kestrova-link\" --login\n"},
                        Case{"/opt/100%/k$\"x", "Exec=\"/opt/100%%/k\\\\$\\\\\"x\" --login\n"},
                        // A backslash: escaped inside the quotes, and that again as a string value.
                        Case{"/opt/a\\b/kestrova-link", "Exec=\"/opt/a\\\\\\\\b/kestrova-link\" --login\n"}}) {
    EXPECT_NE(AutostartLoginItem::entry(c.program).find(c.exec), std::string::npos)
        << AutostartLoginItem::entry(c.program);
  }
}

// The file exists in both rounds, so its presence alone must not count as enabled.
TEST(AutostartLoginItem, AnEntryTheDesktopSwitchedOffIsNotEnabled) {
  test::TempHome home;
  AutostartLoginItem item;
  ASSERT_TRUE(item.enable());
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // enabled() looks; opening it also truncates the entry from the round before.
    std::ofstream(item.path()) << "[Desktop Entry]\nType=Application\nExec=x\n" << off << "\n";
    EXPECT_FALSE(item.enabled()) << off;
  }
}

// A plain file takes the folder's name, which makes creating the folder fail even for a user whom
// permission bits would not stop.
TEST(AutostartLoginItem, AnUnwritableFolderFailsWithoutChangingTheState) {
  test::TempHome home;
  std::filesystem::create_directories(home.root() + "/config");
  std::ofstream(home.root() + "/config/autostart") << "a file where the folder should be";
  AutostartLoginItem item;
  EXPECT_FALSE(item.enable());
  EXPECT_FALSE(item.enabled());
}

// Enabled and current are separate answers: an entry naming the build tree's program is enabled
// but not current for the installed one, and enabling again rewrites Exec to the installed path.
// With no entry at all, current() is true.
TEST(AutostartLoginItem, AnEntryForAnotherCopyOfTheProgramIsNotCurrentUntilWrittenAgain) {
  test::TempHome home;
  const std::string path = home.root() + "/config/autostart/kestrova-link.desktop";
  AutostartLoginItem installed(path, "/usr/bin/kestrova-link");
  EXPECT_TRUE(installed.current()) << "no entry: nothing to mend";
  // A build tree's run wrote the entry first.
  ASSERT_TRUE(AutostartLoginItem(path, "/home/me/kestrova/build/src/kestrova-link").enable());
  EXPECT_TRUE(installed.enabled());
  EXPECT_FALSE(installed.current());
  ASSERT_TRUE(installed.enable());
  EXPECT_TRUE(installed.current());
  EXPECT_NE(read(path).find("\nExec=/usr/bin/kestrova-link --login\n"), std::string::npos) << read(path);

  std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Kestrova Link\n";
  EXPECT_FALSE(installed.current()) << "an entry without Exec starts nothing";
}
