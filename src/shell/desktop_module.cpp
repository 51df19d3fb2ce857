/*
 * Finds the desktop module, loads it and lets its entry function fill in the parts. On failure the
 * parts come back as constructed and `problem` says why; on success `problem` is left untouched.
 */
#include "shell/desktop_module.h"

#include "shell/program_folder.h"

#include <filesystem>

#include <dlfcn.h>

namespace kestrova {

std::vector<std::string> desktopModulePaths(const std::string& programFolder) {
  return {programFolder + "/" + kDesktopModuleFile,
          programFolder + "/../" KESTROVA_LIBDIR "/kestrova-link/" + std::string(kDesktopModuleFile)};
}

DesktopParts openDesktopModule(std::string& problem) {
  DesktopParts parts;
  const auto paths = desktopModulePaths(programFolder());
  for (const auto& path : paths) {
    // Only a missing file moves the search on: one that exists but cannot be loaded ends it with
    // an error.
    if (!std::filesystem::exists(path)) continue;
    // Never closed: the widgets it makes live as long as the program.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
      const char* error = ::dlerror();
      problem = error ? error : path + ": cannot be loaded";
      return parts;
    }
    auto entry = reinterpret_cast<DesktopEntry>(::dlsym(module, kDesktopEntry));
    if (!entry) {
      problem = path + ": not a desktop module of this program";
      return parts;
    }
    entry(&parts);
    return parts;
  }
  // Cuts each path at its last slash, so the message names the folders searched.
  problem = "no " + std::string(kDesktopModuleFile) + " in " + paths.front().substr(0, paths.front().rfind('/')) +
            " or " + paths.back().substr(0, paths.back().rfind('/'));
  return parts;
}

}  // namespace kestrova
