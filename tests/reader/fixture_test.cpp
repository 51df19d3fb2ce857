// Fixture files that cannot describe a window are refused with a reason, never half loaded.

#include <gtest/gtest.h>

#include <stdexcept>

#include "reader_rig.h"

namespace kestrova {
namespace {

// Feeds SimAXTree malformed fixture texts and one missing path, and passes only if each load
// throws a std::runtime_error whose message holds the expected reason.
TEST(ReaderFixture, BadFixturesAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  for (auto c :
       {Case{"[1, 2", "not JSON"}, Case{"[]", "not a JSON object"}, Case{R"({"windows": [3]})", "not an object"},
        Case{R"({"windows": [{"frame": [1, 2, 3]}]})", "\"frame\" wants 4 numbers"},
        Case{R"({"windows": [{"title": 5}]})", "\"title\" is not a text"},
        Case{R"({"windows": [{"value": [1]}]})", "\"value\" is not a number, text or boolean"},
        Case{R"({"windows": [{"children": {}}]})", "\"children\" is not a list"},
        Case{R"({"windows": [], "mainWindow": 0})", "\"mainWindow\" names no window"}}) {
    SCOPED_TRACE(c.json);
    try {
      SimAXTree::fromJSON(c.json);
      // Reached only if the load returned; ADD_FAILURE records that and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      // Matched as a substring, so the message may say more around the reason. An exception of
      // another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  try {
    SimAXTree::fromFile(test::dataPath("no such fixture.json"));
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no such fixture.json: cannot be opened"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova
