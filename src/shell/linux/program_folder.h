#pragma once
// The folder the running program was started from, for what is installed beside it.

#include <string>

namespace kestrova {

// Empty when the system cannot tell.
std::string programFolder();

}  // namespace kestrova
