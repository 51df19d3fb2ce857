// Open at login through the XDG autostart folder.

#include "platform/linux/autostart_login_item.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kestrova;

namespace {
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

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
  for (const Case& c : {Case{"/usr/bin/kestrova-link", "Exec=/usr/bin/kestrova-link --login\n"},
                        Case{"/opt/My Apps/kestrova-link", "Exec=\"/opt/My Apps/kestrova-link\" --login\n"},
                        Case{"/opt/100%/k$\"x", "Exec=\"/opt/100%%/k\\\\$\\\\\"x\" --login\n"}}) {
    EXPECT_NE(AutostartLoginItem::entry(c.program).find(c.exec), std::string::npos)
        << AutostartLoginItem::entry(c.program);
  }
}

TEST(AutostartLoginItem, AnEntryTheDesktopSwitchedOffIsNotEnabled) {
  test::TempHome home;
  AutostartLoginItem item;
  ASSERT_TRUE(item.enable());
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(item.path()) << "[Desktop Entry]\nType=Application\nExec=x\n" << off << "\n";
    EXPECT_FALSE(item.enabled()) << off;
  }
}

TEST(AutostartLoginItem, AnUnwritableFolderFailsWithoutChangingTheState) {
  test::TempHome home;
  std::filesystem::create_directories(home.root() + "/config");
  std::ofstream(home.root() + "/config/autostart") << "a file where the folder should be";
  AutostartLoginItem item;
  EXPECT_FALSE(item.enable());
  EXPECT_FALSE(item.enabled());
}
