#include "platform/user_defaults.h"

namespace kestrova {

namespace {
UserDefaults* installed = nullptr;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  return std::string(stored->get_string());
}

bool UserDefaults::boolean(std::string_view key) const {
  auto stored = value(key);
  return stored && stored->is_bool() && stored->get_bool();
}

UserDefaults& UserDefaults::shared() {
  if (installed) return *installed;
  static std::unique_ptr<UserDefaults> system = makeSystemUserDefaults();
  return *system;
}

void UserDefaults::install(UserDefaults* defaults) { installed = defaults; }

}  // namespace kestrova
