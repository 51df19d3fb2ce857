/*
 * Builds typed reads on the virtual value(), and keeps the process-wide instance as a borrowed
 * pointer.
 */
#include "platform/user_defaults.h"

#include <cassert>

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
  // The type test must precede get_bool(), which requires a boolean; a stored 1 or "true" text
  // therefore gives false.
  return stored && stored->is_bool() && stored->get_bool();
}

UserDefaults& UserDefaults::shared() {
  // The system's defaults are the OS's choice, installed by the program's assembly.
  assert(installed && "UserDefaults::install must run first");
  return *installed;
}

void UserDefaults::install(UserDefaults* defaults) { installed = defaults; }

}  // namespace kestrova
