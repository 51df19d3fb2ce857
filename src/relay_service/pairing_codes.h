#pragma once
// Pairing codes: six letters the user reads off the computer and types on the watch.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::relay_service {

// Letters that cannot be taken for digits: no I and no O.
inline constexpr std::string_view kCodeLetters = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 6;

// A fresh code from the secure random generator.
std::string makeCode();

// The code as typed ("abc def", "ABC-DEF") in its stored form, or nothing when it cannot be a code.
std::optional<std::string> normalizeCode(std::string_view typed);

}  // namespace kestrova::relay_service
