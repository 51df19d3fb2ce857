// The program's own parts read how they were launched: --login and the "NoWelcome" default reach the shell.

#include "shell/linux/app.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrova {
namespace {

TEST(AppLaunch, LoginAndNoWelcomeReachTheShell) {
  test::TempHome home;
  // Setting the variable at all is what makes portSet true in every case below, even though 0
  // leaves the choice of port to the system.
  home.setVariable("KESTROVA_PORT", "0");
  home.setVariable("KESTROVA_RELAY", std::nullopt);
  // Both display variables are cleared, so `desktop` is false even when the tests run inside a
  // graphical session.
  home.setVariable("DISPLAY", std::nullopt);
  home.setVariable("WAYLAND_DISPLAY", std::nullopt);
  const std::string defaults = home.configFolder() + "/defaults.json";
  std::filesystem::create_directories(home.configFolder());

  struct Case {
    const char* name;
    bool login;
    const char* defaults;  // the defaults file, or none
    bool atLogin, noWelcome;
  };
  const Case cases[] = {
      {"a plain start", false, nullptr, false, false},
      {"--login", true, nullptr, true, false},
      {"NoWelcome", false, R"({"NoWelcome":true})", false, true},
      {"--login with NoWelcome", true, R"({"NoWelcome":true})", true, true},
      {"NoWelcome turned off", false, R"({"NoWelcome":false})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before; otherwise its NoWelcome would carry over. Removing a
    // file that does not exist is no error here.
    std::filesystem::remove(defaults);
    // The temporary stream closes at the end of this statement, so the file is complete before App
    // is built and reads it.
    if (c.defaults) std::ofstream(defaults) << c.defaults;
    Options options;
    options.midi = "none";
    options.login = c.login;
    App app(options);
    EXPECT_EQ(app.launch().atLogin, c.atLogin);
    EXPECT_EQ(app.launch().noWelcome, c.noWelcome);
    EXPECT_FALSE(app.launch().desktop) << "no display here";
    EXPECT_TRUE(app.launch().portSet);
  }
}

}  // namespace
}  // namespace kestrova
