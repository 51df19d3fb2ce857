// The pairing announcer's publication rules, and the Linux pairing store's file.

#include "relay/pairing.h"
#include "platform/linux/file_pairing_store.h"
#include "sim/memory_pairing_store.h"
#include "sim/sim_loop.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace kestrova {
namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

TEST(PairingPublish, WritesOnlyWhatChangedAndSynchronizesOnlyThen) {
  struct Case {
    const char* what;
    Entries stored;
    std::optional<std::string> relay;
    std::optional<std::string> ip;
    Entries expected;
    int writes;
    int syncs;
  };
  const std::string channel = "https://relay.example.com/m/KEY";
  const Case cases[] = {
      {"first publication", {}, channel, "192.168.1.20", {{"relay", channel}, {"ip", "192.168.1.20"}}, 2, 1},
      {"nothing changed",
       {{"relay", channel}, {"ip", "192.168.1.20"}},
       channel,
       "192.168.1.20",
       {{"relay", channel}, {"ip", "192.168.1.20"}},
       0,
       0},
      {"a new address alone",
       {{"relay", channel}, {"ip", "192.168.1.20"}},
       channel,
       "10.0.0.2",
       {{"relay", channel}, {"ip", "10.0.0.2"}},
       1,
       1},
      {"a new relay alone",
       {{"relay", "https://old/m/KEY"}, {"ip", "10.0.0.2"}},
       channel,
       "10.0.0.2",
       {{"relay", channel}, {"ip", "10.0.0.2"}},
       1,
       1},
      {"no relay and no address keep what was published",
       {{"relay", channel}, {"ip", "10.0.0.2"}},
       std::nullopt,
       std::nullopt,
       {{"relay", channel}, {"ip", "10.0.0.2"}},
       0,
       0},
      {"no relay configured", {}, std::nullopt, "10.0.0.2", {{"ip", "10.0.0.2"}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimLoop loop;
    MemoryPairingStore store;
    store.entries = c.stored;
    Pairing pairing(
        loop, store, [&] { return c.relay; }, [&] { return c.ip; });
    pairing.publish();
    EXPECT_EQ(store.entries, c.expected);
    EXPECT_EQ(store.writes, c.writes);
    EXPECT_EQ(store.syncs, c.syncs);
  }
}

TEST(PairingPublish, RepublishesEveryThirtySeconds) {
  SimLoop loop;
  MemoryPairingStore store;
  std::string ip = "10.0.0.2";
  Pairing pairing(
      loop, store, [] { return std::nullopt; }, [&] { return std::optional<std::string>(ip); });
  pairing.start();
  EXPECT_EQ(store.entries.at("ip"), "10.0.0.2");
  ip = "10.0.0.3";
  loop.advance(29.9);
  EXPECT_EQ(store.entries.at("ip"), "10.0.0.2");
  loop.advance(0.1);
  EXPECT_EQ(store.entries.at("ip"), "10.0.0.3");
  EXPECT_EQ(store.syncs, 2);
}

class PairingFile : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  test::TempHome home;
};

TEST_F(PairingFile, IsPrivateJsonInTheConfigFolderAndSurvivesARestart) {
  {
    FilePairingStore store;
    EXPECT_EQ(store.path(), home.configFolder() + "/pairing.json");
    EXPECT_FALSE(store.string("relay"));
    store.setString("relay", "https://relay.example.com/m/KEY");
    store.setString("ip", "10.0.0.2");
    EXPECT_FALSE(std::filesystem::exists(store.path()));  // nothing reaches the file before synchronize()
    ASSERT_TRUE(store.synchronize());
  }
  const std::string path = home.configFolder() + "/pairing.json";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(boost::json::parse(read(path)),
            boost::json::parse(R"({"ip":"10.0.0.2","relay":"https://relay.example.com/m/KEY"})"));
  for (const auto& entry : std::filesystem::directory_iterator(home.configFolder())) {
    EXPECT_EQ(entry.path().filename(), "pairing.json");  // no temporary file left beside it
  }

  FilePairingStore again;
  EXPECT_EQ(again.string("relay"), "https://relay.example.com/m/KEY");
  EXPECT_EQ(again.string("ip"), "10.0.0.2");
}

TEST_F(PairingFile, ABrokenFileReadsAsEmptyAndIsReplacedWhole) {
  std::filesystem::create_directories(home.configFolder());
  const std::string path = home.configFolder() + "/pairing.json";
  std::ofstream(path) << R"({"relay": "https://rel)";
  FilePairingStore store;
  EXPECT_FALSE(store.string("relay"));
  store.setString("ip", "10.0.0.2");
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(boost::json::parse(read(path)), boost::json::parse(R"({"ip":"10.0.0.2"})"));
}

TEST_F(PairingFile, AnEntryThatIsNotTextIsAbsent) {
  std::filesystem::create_directories(home.configFolder());
  std::ofstream(home.configFolder() + "/pairing.json") << R"({"relay": 5, "ip": "10.0.0.2"})";
  FilePairingStore store;
  EXPECT_FALSE(store.string("relay"));
  EXPECT_EQ(store.string("ip"), "10.0.0.2");
}

}  // namespace
}  // namespace kestrova
