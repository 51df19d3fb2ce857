// The JACK library the tests' Ardour loads: threads of one client asking the server at once are answered in turn
// and the server keeps the client. (With the plain library their requests interleave on the client's socket and
// the server soon drops the client, which is what made the stories against Ardour fail now and then.)

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/midi_backend.h"

namespace kestrova::test {
namespace {

TEST(ArdourJackRequests, ThreadsOfOneClientAskingAtOnceAreAnsweredInTurn) {
  if (!jackServerRunning()) {
    if (std::getenv("KESTROVA_REQUIRE_JACK")) FAIL() << "KESTROVA_REQUIRE_JACK is set but no JACK server runs";
    GTEST_SKIP() << "no JACK server";
  }
  const std::string library = std::string(KESTROVA_JACK_SERIAL_DIR) + "/libjack.so.0";
  const std::string command = "LD_LIBRARY_PATH='" + std::string(KESTROVA_JACK_SERIAL_DIR) + "' timeout 120 '" +
                              KESTROVA_JACK_SERIAL_PROBE + "' 3 300 2>&1";
  FILE* probe = ::popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, probe)) said += buffer;
  const int status = ::pclose(probe);

  EXPECT_NE(said.find("library " + library + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("failed 0 dropped 0\n"), std::string::npos) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

}  // namespace
}  // namespace kestrova::test
