/*
 * Checks where a SharedKey takes its key from and where it leaves it: a key in the store comes
 * first, then an older "relayKey" default, then a newly made one. Memory-backed stores simulate
 * failed reads and writes, and a new SharedKey over the same store plays the part of another
 * launch. The last test repeats the takeover with real files in a temporary home. Throughout, a
 * store that cannot be read must not be written over, and an older key must not be lost before it
 * is stored elsewhere.
 */
#include "platform/shared_key.h"
#include "platform/key_store.h"
#include "platform/linux/file_key_store.h"
#include "platform/linux/file_user_defaults.h"
#include "sim/memory_key_store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace kestrova;

namespace {

const std::string storedKey = "Stored0123456789-_abcdefghijklmnopqrstuvwxy";  // 43 characters

// An empty key passes as well, so the callers check the length separately.
bool urlSafe(const std::string& key) {
  return key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// The store and the defaults outlive the SharedKeys made by key(), as they would outlive a
// process. The notice callback captures `this`, so a Launch must stay in place while a SharedKey
// made from it is in use.
struct Launch {
  MemoryKeyStore store;
  MemoryUserDefaults defaults;
  std::vector<std::string> notices;
  SharedKey key() {
    return SharedKey(store, defaults, [this](std::string_view line) { notices.emplace_back(line); });
  }
};

}  // namespace

TEST(SharedKey, NewKeysAre43UrlSafeCharactersFromFreshRandomBytes) {
  std::set<std::string> seen;
  std::string all;
  for (int i = 0; i < 500; ++i) {
    std::string key = SharedKey::make();
    ASSERT_EQ(key.size(), 43u);
    ASSERT_TRUE(urlSafe(key)) << key;
    seen.insert(key);
    all += key;
  }
  EXPECT_EQ(seen.size(), 500u);
  // Both replacement characters turn up, so "+" and "/" were mapped rather than avoided.
  EXPECT_NE(all.find('-'), std::string::npos);
  // 500 keys of 43 characters give 21,500 characters from an alphabet of 64, so one of them
  // missing by chance is practically impossible.
  EXPECT_NE(all.find('_'), std::string::npos);
}

TEST(SharedKey, FirstUseTakesTheStoredKeyThenAnOlderDefaultThenANewKey) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<boost::json::value> relayKey;
    enum { keepStored, takeOlder, makeNew } expect;
    bool relayKeyRemains;
  };
  const std::string exactly32(32, 'k');
  // The shortest accepted length is 32. An accepted default moves into the store and leaves the
  // defaults; a rejected one stays where it was, so with 31 characters a new key is stored and the
  // old text remains. Stored text that is empty or too short counts as no key and is replaced.
  const Case cases[] = {
      {"stored key wins over the default", storedKey, boost::json::value(exactly32), Case::keepStored, true},
      {"nothing anywhere", {}, {}, Case::makeNew, false},
      {"default of exactly 32 is taken over", {}, boost::json::value(exactly32), Case::takeOlder, false},
      {"default of 43 is taken over", {}, boost::json::value(storedKey), Case::takeOlder, false},
      {"default of 31 is not accepted", {}, boost::json::value(std::string(31, 'k')), Case::makeNew, true},
      {"default of 10 is not accepted", {}, boost::json::value("0123456789"), Case::makeNew, true},
      {"default that is not text", {}, boost::json::value(12345), Case::makeNew, true},
      {"stored text too short to be a key", "short", {}, Case::makeNew, false},
      {"stored empty text", "", boost::json::value(exactly32), Case::takeOlder, false},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.store.stored = c.stored;
    if (c.relayKey) launch.defaults.values["relayKey"] = *c.relayKey;
    SharedKey shared = launch.key();
    const std::string key = shared.value();
    switch (c.expect) {
      case Case::keepStored:
        EXPECT_EQ(key, *c.stored) << c.what;
        // A good stored key is used as it is and not written back.
        EXPECT_EQ(launch.store.writes, 0) << c.what;
        break;
      case Case::takeOlder:
        EXPECT_EQ(key, c.relayKey->get_string()) << c.what;
        EXPECT_EQ(launch.store.stored, std::optional<std::string>(key)) << c.what;
        break;
      case Case::makeNew:
        EXPECT_EQ(key.size(), 43u) << c.what;
        EXPECT_TRUE(urlSafe(key)) << c.what;
        EXPECT_EQ(launch.store.stored, std::optional<std::string>(key)) << c.what;
        break;
    }
    EXPECT_EQ(launch.defaults.values.contains("relayKey"), c.relayKeyRemains) << c.what;
    EXPECT_TRUE(launch.notices.empty()) << c.what;
  }
}

TEST(SharedKey, IsMadeOnceAndReusedAtEveryLaunch) {
  Launch launch;
  SharedKey first = launch.key();
  const std::string key = first.value();
  // Longer than 32 characters, so it would be accepted if the same object read the store a second
  // time.
  launch.store.stored = "changed behind our back, long enough to count";
  EXPECT_EQ(first.value(), key) << "fixed for the life of the process";

  launch.store.stored = key;
  EXPECT_EQ(launch.key().value(), key);
  EXPECT_EQ(launch.key().value(), key);
  // The one write is the first launch storing its new key; the later launches found it there.
  EXPECT_EQ(launch.store.writes, 1);
}

TEST(SharedKey, AKeyThatCannotBeStoredIsUsedForThisRunWithOneLineThatDoesNotShowIt) {
  Launch launch;
  launch.store.failWrites = true;
  SharedKey shared = launch.key();
  const std::string key = shared.value();
  EXPECT_EQ(key.size(), 43u);
  ASSERT_EQ(launch.notices.size(), 1u);
  EXPECT_EQ(launch.notices[0].find('\n'), std::string::npos);
  EXPECT_EQ(launch.notices[0].find(key), std::string::npos);
  // Asking again returns the same key and adds no second notice.
  EXPECT_EQ(shared.value(), key);
  EXPECT_EQ(launch.notices.size(), 1u);
}

// The default is removed only after the store has accepted the key. Removing it first would lose
// the key when the write fails, and the next launch would make a different one.
TEST(SharedKey, AnOlderKeyStaysInTheDefaultsUntilTheStoreHasIt) {
  Launch launch;
  const std::string older(40, 'o');
  launch.defaults.values["relayKey"] = older;
  launch.store.failWrites = true;
  EXPECT_EQ(launch.key().value(), older);
  EXPECT_EQ(launch.defaults.string("relayKey"), std::optional<std::string>(older));
  EXPECT_TRUE(launch.notices.empty()) << "the key is still kept, in the defaults";

  launch.store.failWrites = false;  // next launch, the store works again
  EXPECT_EQ(launch.key().value(), older);
  EXPECT_EQ(launch.store.stored, std::optional<std::string>(older));
  EXPECT_FALSE(launch.defaults.values.contains("relayKey"));
}

TEST(SharedKey, AStoreThatCannotBeReadIsNotWrittenOver) {
  Launch launch;
  launch.store.stored = storedKey;
  // Writes would still succeed, so the unchanged stored key shows that the relay chose not to
  // write rather than failed to.
  launch.store.failReads = true;
  const std::string key = launch.key().value();
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(launch.store.stored, std::optional<std::string>(storedKey));
  EXPECT_EQ(launch.notices.size(), 1u);
  EXPECT_EQ(launch.notices[0].find(key), std::string::npos);

  launch.store.failReads = false;  // the next launch finds the real key again
  EXPECT_EQ(launch.key().value(), storedKey);
}

// The keyring and the key file as they are on two launches in a row: the key is the same at both, or a launch
// that could not read a store says so and uses a key for that run only, writing nothing.
TEST(SharedKey, OneKeyAcrossLaunchesWhateverTheStoresDo) {
  // An absent keyring leaves the file to do the work. A locked one may hold a key that cannot be
  // seen, so making and storing another could leave two.
  enum Keyring { absent, locked, open };
  struct Case {
    const char* what;
    Keyring first, second;
    std::optional<std::string> inKeyring, inFile;
    bool fileUnreadable;
    bool runOnlyFirst, runOnlySecond;
  };
  const std::string k = storedKey, f(43, 'f');
  // With no keyring at first, the key goes to the file and is found there once a keyring exists. A
  // locked keyring does no harm while the file has a key, but with an empty file the launch gets a
  // run-only key. An unreadable file has that effect even with the keyring open, since it might
  // hold the key.
  const Case cases[] = {
      {"keyring open both times", open, open, {}, {}, false, false, false},
      {"keyring locked, then open with the key", locked, open, k, {}, false, true, false},
      {"keyring open, then locked", open, locked, {}, {}, false, false, true},
      {"no keyring at all", absent, absent, {}, {}, false, false, false},
      {"no keyring, then one", absent, open, {}, {}, false, false, false},
      {"keyring locked, key in the file", locked, locked, {}, f, false, false, false},
      {"file unreadable", open, open, {}, {}, true, true, true},
  };
  for (const Case& c : cases) {
    std::optional<std::string> inKeyring = c.inKeyring, inFile = c.inFile;
    // Plays one launch: fills fresh stores from inKeyring and inFile, asks for the key and copies
    // the contents back, so the second launch starts from what the first one left.
    const auto launch = [&](Keyring state) {
      auto keyring = std::make_unique<MemoryKeyStore>();
      auto file = std::make_unique<MemoryKeyStore>();
      keyring->stored = inKeyring;
      keyring->failReads = keyring->failWrites = state == locked;
      keyring->absent = state == absent;
      file->stored = inFile;
      file->failReads = file->failWrites = c.fileUnreadable;
      // Taken before the stores are moved into the FallbackKeyStore, which then owns them; the
      // pointers stay valid until the lambda returns.
      MemoryKeyStore* keyringAt = keyring.get();
      MemoryKeyStore* fileAt = file.get();
      FallbackKeyStore store(std::move(keyring), std::move(file));
      MemoryUserDefaults defaults;
      std::vector<std::string> notices;
      const std::string key =
          SharedKey(store, defaults, [&](std::string_view line) { notices.emplace_back(line); }).value();
      const bool wrote = keyringAt->writes + fileAt->writes > 0;
      inKeyring = keyringAt->stored;
      inFile = fileAt->stored;
      EXPECT_EQ(key.size(), 43u) << c.what;
      EXPECT_LE(notices.size(), 1u) << c.what;
      if (!notices.empty()) {
        EXPECT_FALSE(wrote) << c.what << ": a run-only key is never stored";
      }
      return std::pair{key, !notices.empty()};
    };
    const auto [first, runOnlyFirst] = launch(c.first);
    const auto [second, runOnlySecond] = launch(c.second);
    EXPECT_EQ(runOnlyFirst, c.runOnlyFirst) << c.what;
    EXPECT_EQ(runOnlySecond, c.runOnlySecond) << c.what;
    // A run-only key is not stored, so the two launches can agree only when neither had to use
    // one.
    if (!runOnlyFirst && !runOnlySecond) {
      EXPECT_EQ(first, second) << c.what;
    }
    // A key that was in the keyring from the start must be found again once the keyring opens,
    // whatever the locked launch used.
    if (c.inKeyring && c.second == open) {
      EXPECT_EQ(second, *c.inKeyring) << c.what;
    }
    if (c.inFile) {
      EXPECT_EQ(second, *c.inFile) << c.what;
    }
  }
}

TEST(SharedKey, TheProgramsKeyComesFromTheInstalledOne) {
  Launch launch;
  launch.store.stored = storedKey;
  SharedKey shared = launch.key();
  SharedKey::install(&shared);
  EXPECT_EQ(SharedKey::key(), storedKey);
  EXPECT_EQ(&SharedKey::shared(), &shared);
  // install() was given a pointer to a local object, so it is withdrawn before that object goes
  // out of scope.
  SharedKey::install(nullptr);
}

TEST(SharedKey, TakesOverTheOlderDefaultIntoThePrivateFileOnLinux) {
  test::TempHome home;
  const std::string older(32, 'x');
  {
    FileUserDefaults defaults;
    ASSERT_TRUE(defaults.set("relayKey", boost::json::value(older)));
    ASSERT_TRUE(defaults.set("NoWelcome", true));
  }
  FileKeyStore store;
  FileUserDefaults defaults;
  std::vector<std::string> notices;
  SharedKey first(store, defaults, [&](std::string_view line) { notices.emplace_back(line); });
  EXPECT_EQ(first.value(), older);
  // Asks a new FileUserDefaults, so the answer does not rest on what `defaults` holds in memory.
  // The unrelated setting has to survive the removal of the key.
  EXPECT_FALSE(FileUserDefaults().value("relayKey"));
  EXPECT_TRUE(FileUserDefaults().boolean("NoWelcome"));
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  // The mask drops the file type bits. 0600 lets the owner read and write and gives group and
  // others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  FileKeyStore nextStore;
  FileUserDefaults nextDefaults;
  // New store and defaults objects stand for the next launch, which must find the key in the file
  // now that the default is gone.
  EXPECT_EQ(SharedKey(nextStore, nextDefaults).value(), older);
  EXPECT_TRUE(notices.empty());
}
