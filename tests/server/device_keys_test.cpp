// The paired browsers' keys as they are kept: what is stored comes back whole, damaged text is refused rather
// than half read, names stay unique, the list has a limit, and "last seen" does not rewrite the store per request.

#include "server/device_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

TEST(DeviceKeys, KeptListComesBackWhole) {
  DeviceKeys devices;
  int saves = 0;
  devices.save = [&](const std::string&) { ++saves; };
  const auto* phone = devices.add("Phone", "192.168.1.23", 1000);
  ASSERT_NE(phone, nullptr);
  // Copied before the next add, so the test does not rely on the pointer staying valid as the list
  // grows.
  const std::string phoneKey = phone->key;
  devices.add("Phone", "192.168.1.24", 2000);
  EXPECT_EQ(devices.devices()[1].name, "Phone (2)");
  EXPECT_EQ(saves, 2);

  DeviceKeys again;
  // The list passes through its stored text into a second object, so whatever encode() left out
  // would be missing below.
  ASSERT_TRUE(again.load(devices.encode()));
  ASSERT_EQ(again.devices().size(), 2u);
  EXPECT_EQ(again.devices()[0].address, "192.168.1.23");
  EXPECT_EQ(again.devices()[0].pairedAt, 1000);
  ASSERT_NE(again.find(phoneKey), nullptr);
  EXPECT_EQ(again.find(phoneKey)->name, "Phone");
  EXPECT_EQ(again.find(phoneKey.substr(1)), nullptr);
  EXPECT_EQ(again.find(""), nullptr);
  EXPECT_EQ(again.listing().find(phoneKey), std::string::npos) << "the listing holds no key";

  EXPECT_TRUE(again.forget("Phone"));
  EXPECT_FALSE(again.forget("Phone"));
  EXPECT_EQ(again.find(phoneKey), nullptr);
}

TEST(DeviceKeys, DamagedTextIsRefusedWhole) {
  // A key of 43 characters is accepted at the end of this test, where "short" is refused.
  const std::string key(43, 'k');
  const char* damaged[] = {
      "not json",
      "[]",
      R"({"browsers":{}})",
      R"({"browsers":[{"name":"A"}]})",
      R"({"browsers":[{"name":"A","key":"short"}]})",
      R"({"browsers":[1]})",
  };
  for (const char* text : damaged) {
    DeviceKeys devices;
    EXPECT_FALSE(devices.load(text)) << text;
    EXPECT_TRUE(devices.devices().empty()) << text;
  }
  DeviceKeys devices;
  EXPECT_TRUE(devices.load(""));
  // Only name and key are given: an entry without address or times still loads.
  EXPECT_TRUE(devices.load(R"({"browsers":[{"name":"A","key":")" + key + R"("}]})"));
  EXPECT_NE(devices.find(key), nullptr);
}

TEST(DeviceKeys, TheListIsLimitedAndNamesAreMadeSafe) {
  DeviceKeys devices;
  // The same name each time: every repeat gets its own entry and counts towards the limit.
  for (std::size_t i = 0; i < DeviceKeys::limit; ++i) ASSERT_NE(devices.add("B", "", 0), nullptr);
  EXPECT_EQ(devices.add("One too many", "", 0), nullptr);
  DeviceKeys named;
  EXPECT_EQ(named.add("Line\nbreak", "", 0)->name, "Line\uFFFDbreak");
  EXPECT_EQ(named.add(std::string(500, 'x'), "", 0)->name, std::string(DeviceKeys::longestName, 'x'));
  EXPECT_EQ(named.add("", "", 0)->name, "A web browser");
  // Both calls must return the same entry. Whichever runs first creates it, and the other finds it
  // despite the different time.
  EXPECT_EQ(named.ensure("QR code", "", 0), named.ensure("QR code", "", 5));
}

TEST(DeviceKeys, LastSeenReachesTheStoreAtMostEveryTenMinutes) {
  DeviceKeys devices;
  int saves = 0;
  devices.save = [&](const std::string&) { ++saves; };
  const std::string key = devices.add("Phone", "", 1000)->key;
  // Pairing itself saved once, so the count restarts here.
  saves = 0;
  devices.seen(key, 1000 + DeviceKeys::seenSaveInterval);  // first sighting after pairing
  EXPECT_EQ(saves, 1);
  devices.seen(key, 1000 + DeviceKeys::seenSaveInterval + 5);
  EXPECT_EQ(saves, 1);
  // The time moves on in memory although nothing was saved.
  EXPECT_EQ(devices.devices()[0].lastSeen, 1000 + DeviceKeys::seenSaveInterval + 5);
  // The interval runs from the last save, not the last sighting: from the sighting five seconds
  // later it would still be five seconds short, and no save would follow.
  devices.seen(key, 1000 + 2 * DeviceKeys::seenSaveInterval);
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace kestrova
