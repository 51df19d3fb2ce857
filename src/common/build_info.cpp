#include "common/build_info.h"

namespace kestrova {

// Written into the build folder at build time, so that a new commit relinks instead of reconfiguring.
extern const char* const buildCommit;
extern const char* const buildType;

std::string versionText(std::string_view program) {
  return std::string(program) + " " KESTROVA_VERSION " (commit " + buildCommit + ", " + buildType + " build)";
}

}  // namespace kestrova
