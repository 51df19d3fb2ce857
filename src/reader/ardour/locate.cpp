/*
 * Works out from a process's entry under procRoot which Ardour processes run, which session file
 * one has open and which UDP port in the OSC range it holds. ardourProcesses supplies candidate
 * pids, and openSession and oscPort then examine one pid each. openSession tries its sources in a
 * fixed order and stops at the first that leads to an existing file. Nothing is kept between
 * calls, and a missing or unreadable entry mostly yields an empty result rather than an error.
 */
#include "reader/ardour/locate.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::ardour {

namespace fs = std::filesystem;

namespace {

constexpr int kOscDefault = 3819;
constexpr int kOscLast = 3839;
constexpr std::size_t kMaxRead = 1 << 20;  // /proc files and the recent list are small
constexpr int kMaxFolderLevels = 8;

// Reads up to the cap and trims to the count actually read, because /proc files report no useful
// size beforehand. A file that cannot be opened gives an empty string, and a longer one is cut at
// kMaxRead.
std::string readSmall(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxRead, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A digit must follow the prefix: "hardour-7.3" loses "h", "ardour" and "-" and passes on the "7",
// while plain "ardour" or "ardour-helper" is refused.
bool isArdourProgram(const std::string& name) {
  if (name == "luasession") return true;
  std::string_view n = name;
  if (n.starts_with("h")) n.remove_prefix(1);
  if (!n.starts_with("ardour")) return false;
  n.remove_prefix(6);
  if (n.starts_with("-")) n.remove_prefix(1);
  return !n.empty() && std::isdigit(static_cast<unsigned char>(n.front()));
}

fs::path procOf(const std::string& root, long pid) { return fs::path(root) / std::to_string(pid); }

// The session file of folder `dir`: "<snapshot>.ardour" when the snapshot is known (only that), else
// "<folder>.ardour".
std::optional<std::string> sessionIn(const fs::path& dir, const std::optional<std::string>& snapshot) {
  const std::string name = snapshot ? *snapshot : dir.filename().string();
  // A slash in the name would make the joined path point outside this folder.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const auto file = dir / (name + ".ardour");
  if (isFile(file)) return file.string();
  return std::nullopt;
}

bool isOwn(const fs::path& proc) {
  struct stat info {};
  return ::stat(proc.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

std::optional<std::string> fromOpenFiles(const fs::path& proc, const std::optional<std::string>& snapshot) {
  // A session's audio files share a few folders: each folder is looked at once.
  std::unordered_set<std::string> seen;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    // Sockets and pipes have link targets such as "socket:[123]", which are not absolute paths, so
    // they drop out here.
    if (ec || !target.is_absolute()) continue;
    fs::path dir = target.parent_path();
    // Climbs from the file's folder towards the root: for
    // /s/Song/interchange/Song/audiofiles/a.wav the fourth folder tried is /s/Song, which matches
    // if it holds Song.ardour.
    for (int level = 0; level < kMaxFolderLevels && dir.has_relative_path(); ++level, dir = dir.parent_path()) {
      if (!seen.insert(dir.string()).second) break;
      if (auto found = sessionIn(dir, snapshot)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> fromCommandLine(const fs::path& proc, const std::string& snapshot) {
  const std::string line = readSmall(proc / "cmdline");
  std::size_t start = 0;
  bool first = true;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find('\0', start), line.size());
    const fs::path arg = line.substr(start, end - start);
    start = end + 1;
    // The first argument is the program itself. A relative path would be resolved against our
    // working directory, not that of the process, so it is skipped.
    if (std::exchange(first, false) || !arg.is_absolute()) continue;
    if (arg.extension() == ".ardour" && arg.stem() == snapshot && isFile(arg)) return arg.string();
    if (auto found = sessionIn(arg, snapshot)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> environment(const fs::path& proc, const std::string& name) {
  const std::string env = readSmall(proc / "environ");
  std::size_t start = 0;
  while (start < env.size()) {
    const std::size_t end = std::min(env.find('\0', start), env.size());
    std::string_view entry(env.data() + start, end - start);
    // The "=" must come right after the name, so that asking for HOME does not match an entry like
    // HOMEPAGE=x.
    if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> fromRecent(const fs::path& proc, const std::string& snapshot) {
  fs::path config;
  // The variables come from the environment of the process, not ours, since it may have been
  // started with another configuration folder. An empty value counts as unset.
  if (auto xdg = environment(proc, "XDG_CONFIG_HOME"); xdg && !xdg->empty())
    config = *xdg;
  else if (auto home = environment(proc, "HOME"); home && !home->empty())
    config = fs::path(*home) / ".config";
  else
    return std::nullopt;
  // Each Ardour version keeps its own folder; take the newest that has a list.
  std::vector<fs::path> lists;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ardour") && isFile(entry.path() / "recent")) lists.push_back(entry.path() / "recent");
  }
  // Sorting through reverse iterators gives descending path order, so ardour8 comes before
  // ardour7.
  std::sort(lists.rbegin(), lists.rend());
  for (const auto& list : lists) {
    std::istringstream lines(readSmall(list));
    std::string name, folder;
    // Entries are pairs of lines, the name and then the folder. A pair whose folder no longer
    // holds that snapshot's file is passed over and the search goes on.
    while (std::getline(lines, name) && std::getline(lines, folder)) {
      if (name != snapshot) continue;
      if (auto found = sessionIn(folder, name)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<long> ardourProcesses(const std::string& procRoot) {
  std::vector<long> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(procRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) continue;
    if (!isOwn(entry.path())) continue;  // another user's Ardour is not ours to read
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    std::string program = ec ? std::string() : exe.filename().string();
    // When the exe link cannot be read, the kernel's short command name stands in for it.
    if (program.empty()) {
      program = readSmall(entry.path() / "comm");
      while (!program.empty() && program.back() == '\n') program.pop_back();
    }
    if (isArdourProgram(program)) found.push_back(std::stol(name));
  }
  // Ascending order makes the lowest pid the front element, which the reader takes by default.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<FoundSession> openSession(long pid, const std::optional<std::string>& snapshot,
                                        const std::string& procRoot) {
  const fs::path proc = procOf(procRoot, pid);
  if (!isOwn(proc)) return std::nullopt;
  if (auto found = fromOpenFiles(proc, snapshot)) return FoundSession{*found, "an open file"};
  // The remaining sources may list several sessions, and only a snapshot name can pick one of
  // them.
  if (!snapshot) return std::nullopt;
  if (auto found = fromCommandLine(proc, *snapshot)) return FoundSession{*found, "its command line"};
  if (auto found = fromRecent(proc, *snapshot)) return FoundSession{*found, "Ardour's recent list"};
  return std::nullopt;
}

bool ownProcess(long pid, const std::string& procRoot) { return isOwn(procOf(procRoot, pid)); }

// Joins two views of the kernel: the descriptors give the socket inodes the process holds, and the
// UDP tables give the port for each inode.
std::vector<int> udpPorts(long pid, const std::string& procRoot) {
  const fs::path proc = procOf(procRoot, pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // In "socket:[12345]" the prefix takes 8 characters and the bracket 1, so 14 - 9 leaves the 5
    // digits.
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream lines(readSmall(proc / "net" / table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || !inodes.count(inode)) continue;
      try {
        // The port is hexadecimal: a local address ending in ":0EEB" gives 3819.
        ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
      } catch (...) {
      }
    }
  }
  return {ports.begin(), ports.end()};
}

std::optional<int> oscPort(long pid, const std::string& procRoot) {
  // The ports arrive in ascending order, so the lowest one within the range, both ends included,
  // is returned.
  for (int port : udpPorts(pid, procRoot))
    if (port >= kOscDefault && port <= kOscLast) return port;
  return std::nullopt;
}

}  // namespace kestrova::ardour
