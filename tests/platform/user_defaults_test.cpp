/*
 * Exercises a JSON-backed settings store from both sides, through its own calls and by reading or
 * writing the file behind it. Each test creates a TempHome before the store, because the store's
 * default path comes from the environment that the temporary home sets up. Several stores may then
 * share one file, which shows whether values travel through the disk. The later tests start from
 * damaged content or unusable paths and check both the result returned and what remains on disk.
 */
#include "platform/linux/file_user_defaults.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace kestrova;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A file that cannot be opened reads as an empty string. Binary mode keeps bytes such as \xff
// unchanged for comparison.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before a
  // store opens it.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(FileUserDefaults, KeepsValuesInAPrivateJsonFileAcrossLaunches) {
  test::TempHome home;
  FileUserDefaults defaults;
  const std::string path = home.configFolder() + "/defaults.json";
  EXPECT_EQ(defaults.path(), path);
  EXPECT_FALSE(defaults.value("NoWelcome"));
  EXPECT_FALSE(defaults.boolean("NoWelcome"));

  ASSERT_TRUE(defaults.set("NoWelcome", true));
  ASSERT_TRUE(defaults.set("relayKey", "older key"));

  FileUserDefaults next;  // the next launch
  EXPECT_TRUE(next.boolean("NoWelcome"));
  EXPECT_EQ(next.string("relayKey"), std::optional<std::string>("older key"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Comparing parsed values ignores key order and spacing.
  EXPECT_EQ(json::parse(readText(path)), json::parse(R"({"NoWelcome":true,"relayKey":"older key"})"));

  ASSERT_TRUE(next.remove("relayKey"));
  ASSERT_TRUE(next.remove("never there"));
  // The first store sees a removal made through the second, so its answers follow the file.
  EXPECT_FALSE(defaults.value("relayKey"));
  EXPECT_TRUE(defaults.boolean("NoWelcome"));
  // One entry means that saving leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.configFolder()), fs::directory_iterator()), 1);
}

TEST(FileUserDefaults, TypedReadsGiveNothingForValuesOfAnotherType) {
  test::TempHome home;
  writeText(home.configFolder() + "/defaults.json",
            R"({"NoWelcome":"true","other":1,"relayKey":12345,"flag":false,"on":true})");
  FileUserDefaults defaults;
  EXPECT_FALSE(defaults.boolean("NoWelcome"));
  EXPECT_FALSE(defaults.boolean("other"));
  EXPECT_FALSE(defaults.boolean("flag"));
  EXPECT_TRUE(defaults.boolean("on"));
  EXPECT_FALSE(defaults.string("relayKey"));
  // The untyped read still finds the number, so the empty string result above means wrong type,
  // not missing key.
  EXPECT_TRUE(defaults.value("relayKey"));
}

TEST(FileUserDefaults, ABrokenFileIsSetAsideNotWrittenOver) {
  // In turn: a truncated object, valid JSON that is not an object, bytes that are not UTF-8, and
  // an empty file.
  for (const char* broken : {"{\"NoWelcome\": tru", "[1,2,3]", "\xff\xfe garbage", ""}) {
    test::TempHome home;
    const std::string path = home.configFolder() + "/defaults.json";
    writeText(path, broken);
    FileUserDefaults defaults;
    EXPECT_FALSE(defaults.value("NoWelcome")) << broken;
    EXPECT_TRUE(defaults.remove("relayKey")) << broken;
    EXPECT_EQ(readText(path), broken) << "removing from a broken file leaves it alone";

    ASSERT_TRUE(defaults.set("NoWelcome", true)) << broken;
    EXPECT_TRUE(defaults.boolean("NoWelcome")) << broken;
    EXPECT_EQ(readText(path + ".broken"), broken);
  }
}

TEST(FileUserDefaults, ChangesThatCannotBeSavedSayNo) {
  test::TempHome home;
  writeText(home.root() + "/config/kestrova-link", "a file where the folder should be");
  FileUserDefaults defaults;
  EXPECT_FALSE(defaults.value("NoWelcome"));
  EXPECT_FALSE(defaults.set("NoWelcome", true));

  // A directory in the file's place cannot be read as text, and here even remove reports failure,
  // unlike with broken content.
  fs::create_directories(home.root() + "/folder/defaults.json");
  FileUserDefaults unreadable(home.root() + "/folder/defaults.json");
  EXPECT_FALSE(unreadable.set("NoWelcome", true));
  EXPECT_FALSE(unreadable.remove("relayKey"));
}

TEST(FileUserDefaults, FallsBackToTheHomeFolderWhenXdgConfigHomeIsRelative) {
  test::TempHome home;
  home.setVariable("XDG_CONFIG_HOME", "config");
  EXPECT_EQ(FileUserDefaults().path(), home.root() + "/home/.config/kestrova-link/defaults.json");
}
