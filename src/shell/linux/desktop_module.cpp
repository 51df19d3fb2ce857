/*
 * Looks for the module at two paths built from the program's own folder, takes the first that
 * exists and lets its entry point fill in the parts. Each failure on the way returns empty parts
 * and leaves a reason in `problem`.
 */
#include "shell/linux/desktop_module.h"

#include "shell/linux/program_folder.h"

#include <filesystem>

#include <dlfcn.h>

namespace kestrova {

DesktopParts openDesktopModule(std::string& problem) {
  DesktopParts parts;
  const std::string folder = programFolder();
  const std::string file = kDesktopModuleFile;
  const std::string paths[] = {folder + "/" + file, folder + "/../" KESTROVA_LIBDIR "/kestrova-link/" + file};
  for (const auto& path : paths) {
    if (!std::filesystem::exists(path)) continue;
    // Never closed: the widgets it makes live as long as the program.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // A file that exists but does not load ends the search; the second path is tried only when the
    // first is absent.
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
  problem = "neither " + paths[0] + " nor " + paths[1] + " is there";
  return parts;
}

}  // namespace kestrova
