#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

// Decibel text of a raw 14-bit fader value, as the mixer shows it: "-∞" at the bottom,
// "%+.1f" elsewhere, never "-0.0".
std::string faderDB(int raw);

// Raw fader value at 0 dB (12458), derived from the fader law.
int unityFader();

// Automation mode shown by the surface's automation lights: "touch", "latch", "write",
// "trim", "read" or "off".
std::string automationModeOf(std::span<const std::uint8_t> lights);

// The pan value an LCD cell shows ("+12", "-5", "0"), or absent ("C", "", anything else).
// The caller trims the text first.
std::optional<int> panValue(std::string_view text);

// A displayed meter level (0..12) on a 0..1 scale with two decimals, as the documents send it.
double meterFraction(double displayedLevel);

}  // namespace kestrova
