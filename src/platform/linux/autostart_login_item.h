#pragma once
// Open at login as the desktops on Linux do it: an entry in the user's XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) that starts the program with --login.

#include "platform/login_item.h"

#include <string>

namespace kestrova {

class AutostartLoginItem final : public LoginItem {
 public:
  // Default: the autostart folder as it is when this is made, and the running program.
  AutostartLoginItem();
  AutostartLoginItem(std::string entryPath, std::string program);

  bool enabled() const override;
  // The entry's Exec line is the one this program writes.
  bool current() const override;
  bool enable() override;
  bool disable() override;

  const std::string& path() const { return path_; }
  // The desktop entry written for `program`.
  static std::string entry(const std::string& program);

 private:
  std::string path_;
  std::string program_;
};

}  // namespace kestrova
