#pragma once
// What a build is: its version, the commit it was built from and its build type, for --version and support.

#include <string>
#include <string_view>

namespace kestrova {

// "PROGRAM 0.1.0 (commit 1a2b3c4d5e6f, Release build)".
std::string versionText(std::string_view program);

}  // namespace kestrova
