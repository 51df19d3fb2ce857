/*
 * Resolves the kernel's link to the running executable and drops the file name, so the working
 * directory plays no part.
 */
#include "shell/linux/program_folder.h"

#include <filesystem>

#include <limits.h>
#include <unistd.h>

namespace kestrova {

std::string programFolder() {
  char path[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(path, static_cast<std::size_t>(n))).parent_path().string();
}

}  // namespace kestrova
