/*
 * Checks where the program keeps its secrets: in a private file, in the desktop's Secret Service,
 * or in a pair of stores where one backs up the other. The thread through the tests is the read
 * status, which separates a store that holds no key (missing) from one that could not tell
 * (failed) and one that does not exist here (absent). That difference decides whether a new key
 * may be written, because writing one while an old key is merely out of reach would leave two.
 * Each test that touches files or the environment starts with its own temporary home, set up
 * before the stores are made. The last test talks to a real keyring on a private bus and skips
 * where the daemons are not installed, unless the environment demands them.
 */
#include "platform/key_store.h"
#include "platform/linux/file_key_store.h"
#include "platform/linux/secret_key_store.h"
#include "sim/memory_key_store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;
using Status = KeyStore::Read::Status;
namespace fs = std::filesystem;

namespace {

const std::string aKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type. A path that cannot be examined gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Creates the parent folders first, so a test can plant a file before a store has made its folder.
// Binary mode keeps line breaks exactly as given.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Before the first write the store answers missing, not failed, although no key file exists yet.
// The write must leave the file at 0600 and its folder at 0700.
TEST(FileKeyStore, KeepsTheKeyInAPrivateFileUnderTheXdgDataFolder) {
  test::TempHome home;
  FileKeyStore store;
  EXPECT_EQ(store.path(), home.dataFolder() + "/key");
  EXPECT_EQ(store.read().status, Status::missing);

  ASSERT_TRUE(store.write(aKey));
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(modeOf(home.dataFolder()), 0700u);

  // A second object has nothing in memory from the first, so what it finds must have come from the
  // disk.
  FileKeyStore later;  // the next launch
  auto read = later.read();
  EXPECT_EQ(read.status, Status::found);
  EXPECT_EQ(read.key, aKey);

  // Replacing leaves no temporary files behind.
  ASSERT_TRUE(store.write(aKey + "x"));
  // Counts the entries in the data folder: one means the key file alone remains after the
  // replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dataFolder()), fs::directory_iterator()), 1);
  EXPECT_EQ(later.read().key, aKey + "x");
}

// The XDG rules accept absolute paths only, so a relative value is treated like an unset one and
// the key goes under .local/share in the home folder.
TEST(FileKeyStore, FallsBackToTheHomeFolderWhenXdgDataHomeIsUnsetOrRelative) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    test::TempHome home;
    home.setVariable("XDG_DATA_HOME", value);
    EXPECT_EQ(FileKeyStore().path(), home.root() + "/home/.local/share/kestrova-link/key");
  }
}

// Trailing blanks and line breaks are not part of the key. A file with nothing else in it counts
// as missing, but 5000 characters count as failed and no part of them is returned as a key.
TEST(FileKeyStore, ReadsWhatAPersonOrAnotherToolLeftThere) {
  test::TempHome home;
  const std::string path = home.dataFolder() + "/key";
  struct Case {
    const char* what;
    std::string contents;
    Status status;
    std::string key;
  };
  const Case cases[] = {
      {"line break after the key", aKey + "\n", Status::found, aKey},
      {"Windows line break and spaces", aKey + " \r\n", Status::found, aKey},
      {"empty file", "", Status::missing, ""},
      {"only a line break", "\n", Status::missing, ""},
      {"larger than any key file", std::string(5000, 'a'), Status::failed, ""},
  };
  for (const auto& c : cases) {
    writeText(path, c.contents);
    auto read = FileKeyStore(path).read();
    EXPECT_EQ(read.status, c.status) << c.what;
    EXPECT_EQ(read.key, c.key) << c.what;
  }
}

// Reading has a side effect: a key file found at 0644 is still accepted, and its mode is tightened
// to 0600 in the same call.
TEST(FileKeyStore, MakesAFileThatOthersCouldReadPrivate) {
  test::TempHome home;
  const std::string path = home.dataFolder() + "/key";
  writeText(path, aKey);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(FileKeyStore(path).read().key, aKey);
  EXPECT_EQ(modeOf(path), 0600u);
}

// Three kinds of blockage with different read results, though the write is refused in each: a file
// in place of the folder reads as missing, while a folder in place of the file and an empty path
// both read as failed.
TEST(FileKeyStore, ReportsWhatCannotBeReadOrWritten) {
  test::TempHome home;
  // A file where the folder should be: nothing can be stored, and there is plainly no key.
  writeText(home.root() + "/data/kestrova-link", "not a folder");
  FileKeyStore blocked;
  EXPECT_EQ(blocked.read().status, Status::missing);
  EXPECT_FALSE(blocked.write(aKey));

  // A folder where the key file should be: something is wrong, so this is no "missing".
  fs::create_directories(home.root() + "/other/key");
  FileKeyStore folder(home.root() + "/other/key");
  EXPECT_EQ(folder.read().status, Status::failed);
  EXPECT_FALSE(folder.write(aKey));

  // No home at all.
  EXPECT_EQ(FileKeyStore(std::string()).read().status, Status::failed);
  EXPECT_FALSE(FileKeyStore(std::string()).write(aKey));
}

// The primary wins when both hold a key, and a new key goes to the primary unless that store is
// absent. A failed store blocks writing even if the other one has a key; an absent store does not,
// since it can hide nothing.
TEST(FallbackKeyStore, ReadsBothStoresAndWritesANewKeyOnlyWhenBothAnswered) {
  // fails makes both reading and writing fail, while absent says that this kind of store does not
  // exist here.
  enum State { works, fails, absent };
  struct Case {
    const char* what;
    std::optional<std::string> primary, secondary;
    State primaryState, secondaryState;
    Status status;
    std::string key;
    bool written;  // a new key can be stored
    bool inPrimary;
  };
  // In the row "key only in secondary" the read gives "s", yet the new key lands in the primary
  // and the secondary sees no write. With the primary away and the same "s", the read still
  // succeeds but the write is refused.
  const Case cases[] = {
      {"both empty", {}, {}, works, works, Status::missing, "", true, true},
      {"key in primary", "p", "s", works, works, Status::found, "p", true, true},
      {"key only in secondary", {}, "s", works, works, Status::found, "s", true, true},
      {"primary away, key in secondary", {}, "s", fails, works, Status::found, "s", false, false},
      // Either store may hold the key it could not show: a new one would be a second key.
      {"primary away, secondary empty", {}, {}, fails, works, Status::failed, "", false, false},
      {"primary empty, secondary away", {}, {}, works, fails, Status::failed, "", false, false},
      {"both away", {}, {}, fails, fails, Status::failed, "", false, false},
      {"no primary here", {}, {}, absent, works, Status::missing, "", true, false},
      {"no store here at all", {}, {}, absent, absent, Status::absent, "", false, false},
  };
  for (const auto& c : cases) {
    auto primary = std::make_unique<MemoryKeyStore>();
    auto secondary = std::make_unique<MemoryKeyStore>();
    primary->stored = c.primary;
    primary->failReads = primary->failWrites = c.primaryState == fails;
    primary->absent = c.primaryState == absent;
    secondary->stored = c.secondary;
    secondary->failReads = secondary->failWrites = c.secondaryState == fails;
    secondary->absent = c.secondaryState == absent;
    // The fallback store takes ownership below; these plain pointers let the test look inside both
    // stores and hold only while that store lives.
    MemoryKeyStore* p = primary.get();
    MemoryKeyStore* s = secondary.get();
    FallbackKeyStore store(std::move(primary), std::move(secondary));
    auto read = store.read();
    EXPECT_EQ(read.status, c.status) << c.what;
    EXPECT_EQ(read.key, c.key) << c.what;
    EXPECT_EQ(store.write("new"), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(c.inPrimary ? p->stored : s->stored, std::optional<std::string>("new")) << c.what;
      // The other store must stay untouched, so one write never leaves the new key in both places.
      EXPECT_EQ(c.inPrimary ? s->writes : p->writes, 0) << c.what;
    } else {
      // A refusal must come before either store is changed, not after a half-finished attempt.
      EXPECT_EQ(p->writes + s->writes, 0) << c.what;
    }
  }
}

// Here the primary fails on writing alone. Both reads answered, so there is no hidden key to fear
// and the secondary may take the new one.
TEST(FallbackKeyStore, AStoreThatAnsweredButCannotWriteHandsOverToTheOther) {
  auto primary = std::make_unique<MemoryKeyStore>();
  auto secondary = std::make_unique<MemoryKeyStore>();
  primary->failWrites = true;
  MemoryKeyStore* s = secondary.get();
  FallbackKeyStore store(std::move(primary), std::move(secondary));
  EXPECT_EQ(store.read().status, Status::missing);
  EXPECT_TRUE(store.write("new"));
  EXPECT_EQ(s->stored, std::optional<std::string>("new"));
}

// The bus address names a socket that does not exist, and the runtime folder is an empty temporary
// one, so a bus in the real session cannot be picked up. The Secret Service then reads as absent,
// which leaves the system store free to use the file.
TEST(SecretKeyStore, WithoutASessionBusTheSystemStoreUsesTheFile) {
  test::TempHome home;
  home.setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
  home.setVariable("XDG_RUNTIME_DIR", home.root());
  EXPECT_FALSE(SecretKeyStore::reachable());
  SecretKeyStore secret;
  EXPECT_EQ(secret.read().status, Status::absent);
  EXPECT_FALSE(secret.write(aKey));

  auto system = makeSystemKeyStore();
  EXPECT_EQ(system->read().status, Status::missing);
  ASSERT_TRUE(system->write(aKey));
  EXPECT_EQ(FileKeyStore().read().key, aKey);
  // A newly made system store must find the same key, as the next launch would.
  EXPECT_EQ(makeSystemKeyStore()->read().key, aKey);
}

// The same unreachable bus as in the test before, with one difference: the marker file in the data
// folder. Its presence is what counts, for it is written empty here, and it turns absent into
// failed, so the system store refuses a new key.
TEST(SecretKeyStore, WithoutASessionBusAKeyKeptThereBeforeIsUnreadableNotAbsent) {
  test::TempHome home;
  home.setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
  home.setVariable("XDG_RUNTIME_DIR", home.root());
  writeText(home.dataFolder() + "/key-in-keyring", "");
  EXPECT_EQ(SecretKeyStore().read().status, Status::failed);
  auto system = makeSystemKeyStore();
  EXPECT_EQ(system->read().status, Status::failed);
  EXPECT_FALSE(system->write(aKey));
  EXPECT_FALSE(fs::exists(home.dataFolder() + "/key")) << "a second key would take turns with the kept one";
}

// With DISPLAY unset as well, D-Bus has no X session through which it could launch a bus of its
// own.
TEST(SecretKeyStore, NoAddressAndNoBusSocketMeansUnreachableWithoutStartingABus) {
  test::TempHome home;
  home.setVariable("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.setVariable("XDG_RUNTIME_DIR", home.root());
  home.setVariable("DISPLAY", std::nullopt);
  EXPECT_FALSE(SecretKeyStore::reachable());
}

namespace {

// A private session bus with an unlocked GNOME Keyring on it, for as long as the object lives.
class PrivateKeyring {
 public:
  // Each early return leaves ready_ false, which the caller turns into a skip or a failure. The
  // order matters: the runtime folder is set before the bus starts and the bus address before the
  // keyring daemon starts, because each daemon takes its environment from this process.
  explicit PrivateKeyring(test::TempHome& home) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return;
    const std::string runtime = home.root() + "/run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    home.setVariable("XDG_RUNTIME_DIR", runtime);
    // With --fork the command returns once the bus is up in the background, so closing the pipe
    // does not end it. Its address comes on the first line and its process id on the second.
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!out) return;
    char line[512] = {};
    std::string address, pid;
    if (std::fgets(line, sizeof line, out)) address = line;
    if (std::fgets(line, sizeof line, out)) pid = line;
    ::pclose(out);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // Stored before the checks that may return early, so the destructor can still stop a bus whose
    // address was not read. Empty text becomes 0, which counts as no process.
    busPid_ = std::atoi(pid.c_str());
    if (address.empty() || busPid_ <= 0) return;
    home.setVariable("DBUS_SESSION_BUS_ADDRESS", address);
    // The daemon leaves with the bus it serves.
    ready_ = std::system("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1") == 0;
  }
  // The pid starts at -1 and only a positive one is signalled; 0 or -1 would make kill reach a
  // whole group of processes.
  ~PrivateKeyring() {
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
  }
  bool ready() const { return ready_; }

 private:
  pid_t busPid_ = -1;
  bool ready_ = false;
};

}  // namespace

// The home is declared before the keyring, so the bus is stopped first and the temporary folder
// goes after it.
TEST(SecretKeyStore, KeepsTheKeyInARunningSecretService) {
  test::TempHome home;
  PrivateKeyring keyring(home);
  if (!keyring.ready()) {
    // CI has both daemons: there, a keyring that does not start is a failure, not a reason to skip.
    if (std::getenv("KESTROVA_REQUIRE_KEYRING"))
      FAIL() << "KESTROVA_REQUIRE_KEYRING is set but the keyring did not start";
    GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
  }
  ASSERT_TRUE(SecretKeyStore::reachable());
  SecretKeyStore store;
  EXPECT_EQ(store.read().status, Status::missing);
  ASSERT_TRUE(store.write(aKey));
  // Read through a fresh object, so the key must come from the service and not from the store that
  // wrote it.
  EXPECT_EQ(SecretKeyStore().read().key, aKey);
  ASSERT_TRUE(store.write(aKey + "2"));  // replaces, does not add a second item
  EXPECT_EQ(SecretKeyStore().read().key, aKey + "2");

  // The system store prefers it and leaves no file behind.
  EXPECT_EQ(makeSystemKeyStore()->read().key, aKey + "2");
  EXPECT_FALSE(fs::exists(home.dataFolder() + "/key"));
  // A note (not the key) says where the key went, for sessions without the Secret Service (next test).
  EXPECT_TRUE(fs::exists(home.dataFolder() + "/key-in-keyring"));

  // The paired browsers are an item of their own: neither lookup ever finds the other's secret.
  SecretKeyStore browsers(KeyItem::browsers);
  // The key is already in the keyring at this point, so missing shows that the lookup tells the
  // two items apart.
  EXPECT_EQ(browsers.read().status, Status::missing);
  ASSERT_TRUE(browsers.write(R"({"browsers":[]})"));
  EXPECT_EQ(makeSystemKeyStore(KeyItem::browsers)->read().key, R"({"browsers":[]})");
  // Read again after the browsers were stored, to show that the second item did not replace the
  // first.
  EXPECT_EQ(SecretKeyStore().read().key, aKey + "2");
  EXPECT_FALSE(fs::exists(home.dataFolder() + "/browsers"));
}
