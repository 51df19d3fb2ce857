#include "platform/linux/jack_client_process.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace kestrova {

namespace {

// "jack_<client>_<digits>_0": the client's notification socket.
bool isNotificationSocket(const std::string& path, const std::string& client) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string head = "jack_" + client + "_";
  if (!name.starts_with(head) || !name.ends_with("_0")) return false;
  const std::string uid = name.substr(head.size(), name.size() - head.size() - 2);
  return !uid.empty() && std::all_of(uid.begin(), uid.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::optional<long> jackClientProcess(const std::string& client, const std::vector<long>& candidates,
                                      const std::string& procRoot) {
  std::set<std::string> inodes;
  std::ifstream table(procRoot + "/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string path;
    std::getline(fields >> std::ws, path);  // the rest: a path may hold spaces, as a client's name may
    // The client's end carries the name (listening, or the connection it accepted from the server); the
    // server's end of that connection shows none.
    if (isNotificationSocket(path, client)) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return std::nullopt;
  // The socket's name carries no server name: two servers' clients of one name (headless Ardours, nameless) hold
  // sockets of one name. A process on our server maps that server's semaphores ("jack_sem.<uid>_<server>_...");
  // when that still leaves more than one, it is not known which is ours.
  namespace fs = std::filesystem;
  const char* named = std::getenv("JACK_DEFAULT_SERVER");
  const std::string semaphores =
      "/jack_sem." + std::to_string(::getuid()) + "_" + (named && *named ? named : "default") + "_";
  std::vector<long> holders;
  for (long pid : candidates) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path(procRoot) / std::to_string(pid) / "fd", ec)) {
      const auto target = fs::read_symlink(fd.path(), ec);
      if (ec || !inodes.contains(target.string())) continue;
      holders.push_back(pid);
      break;
    }
  }
  if (holders.size() > 1) {
    std::erase_if(holders, [&](long pid) {
      std::ifstream maps(procRoot + "/" + std::to_string(pid) + "/maps");
      for (std::string line; std::getline(maps, line);)
        if (line.find(semaphores) != std::string::npos) return false;
      return true;
    });
  }
  if (holders.size() != 1) return std::nullopt;
  return holders.front();
}

}  // namespace kestrova
