#pragma once
// A throw-away home for tests: HOME and the XDG folders point into a fresh temporary folder while it lives, and the
// session bus address at a socket that is not there, so nothing reaches the developer's keyring. A test that needs a
// bus starts a private one and sets the address itself.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace kestrova::test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-home-XXXXXX").string();
    // Without its own folder a test would write into the developer's real home: stop here instead.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    root_ = pattern;
    setVariable("HOME", root_ + "/home");
    setVariable("XDG_DATA_HOME", root_ + "/data");
    setVariable("XDG_CONFIG_HOME", root_ + "/config");
    setVariable("XDG_RUNTIME_DIR", root_);
    setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_ + "/no-bus");
    std::filesystem::create_directories(root_ + "/home");
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Sets (or with nullopt removes) a variable until this home goes away.
  void setVariable(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  const std::string& root() const { return root_; }
  std::string dataFolder() const { return root_ + "/data/kestrova-link"; }
  std::string configFolder() const { return root_ + "/config/kestrova-link"; }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrova::test
