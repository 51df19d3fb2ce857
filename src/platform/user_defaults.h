#pragma once
// Small per-user preferences that survive restarts ("NoWelcome", and an older "relayKey").

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<boost::json::value> value(std::string_view key) const = 0;
  // Both return false when the change could not be saved; the stored state is then unchanged.
  virtual bool set(std::string_view key, const boost::json::value& value) = 0;
  virtual bool remove(std::string_view key) = 0;

  // Absent unless the stored value is text.
  std::optional<std::string> string(std::string_view key) const;
  // False unless the stored value is the boolean true.
  bool boolean(std::string_view key) const;

  // The program's defaults, installed by the program's assembly (makeSystemUserDefaults on each OS).
  static UserDefaults& shared();
  static void install(UserDefaults* defaults);
};

std::unique_ptr<UserDefaults> makeSystemUserDefaults();

}  // namespace kestrova
