/*
 * Finds the program's per-user folders and reads and writes files. writeFileAtomically() makes the
 * parent folders, fills a temporary file in the same folder and renames it over the target, so a
 * reader sees the old contents or the new, not a mix. readPrivateFile() removes other users'
 * access and returns the text whole or not at all.
 */
#include "platform/linux/user_files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd* entry = getpwuid(getuid());
  if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return entry->pw_dir;
  return {};
}

// A value of "/srv/data/" gives "/srv/data/kestrova-link"; an unset or relative one falls back to
// the home folder.
std::string xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  std::string base;
  if (value && value[0] == '/') {
    base = value;
  } else {
    std::string home = homeFolder();
    if (home.empty()) return {};
    base = home + "/" + fallbackUnderHome;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/kestrova-link";
}

// write() may take only part of the data, so the rest is offered again until nothing is left.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string appDataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string appConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

bool makeFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Parents come first: for /a/b/c with only /a present, this makes /a/b, then /a/b/c.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
  // EEXIST is accepted because another process may make the folder between stat() and mkdir().
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeFileAtomically(const std::string& path, std::string_view contents) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || !makeFolders(path.substr(0, slash))) return false;
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return false;
  // Flushed before the rename, so a crash cannot leave the final name on data that never reached
  // the disk.
  bool ok = writeAll(fd, contents) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(name.data(), path.c_str()) == 0) {
    // Make the rename itself durable; failing here loses nothing already written.
    int dir = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }
  ::unlink(name.data());
  return false;
}

FileText readPrivateFile(const std::string& path, std::size_t limit) {
  // With O_NOFOLLOW a symbolic link at the end of the path gives failed, not missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {FileText::Status::missing, {}};
    return {FileText::Status::failed, {}};
  }
  FileText result{FileText::Status::failed, {}};
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Keeps only the owner's bits: 0644 becomes 0600.
    if ((info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0700);
    std::string text;
    char buffer[4096];
    bool failed = false;
    // Reading goes on until the end or past the limit: with a limit of 100, 100 bytes are accepted
    // and 101 end the loop and fail below.
    while (text.size() <= limit) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!failed && text.size() <= limit) result = {FileText::Status::found, std::move(text)};
  }
  ::close(fd);
  return result;
}

}  // namespace kestrova
