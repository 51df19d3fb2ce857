#pragma once
// Doubles to and from text with the rules of std::to_chars and std::from_chars (shortest text that reads back
// the same; the general format; no locale). Some standard libraries do not have the floating overloads yet
// (libc++ 14, and older macOS deployment targets): there the portable forms below stand in, giving the same text.

#include <charconv>

namespace kestrova {

// std::to_chars(first, last, value) for a double.
std::to_chars_result writeDouble(char* first, char* last, double value);
// std::from_chars(first, last, value), general format, for a double.
std::from_chars_result readDouble(const char* first, const char* last, double& value);

// The stand-ins, always compiled so that they are tested where the standard forms exist.
namespace portable {
std::to_chars_result writeDouble(char* first, char* last, double value);
std::from_chars_result readDouble(const char* first, const char* last, double& value);
}  // namespace portable

}  // namespace kestrova
