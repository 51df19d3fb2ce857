#include "platform/linux/linux_workspace.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "platform/linux/daw_programs.h"

namespace kestrova {

namespace {

// Between fork and exec a process still shows its parent's names; three looks (about two seconds) see past that.
constexpr int kReadLooks = 3;

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The command line's first word (arguments are separated by NUL bytes).
std::string firstWord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string word;
  std::getline(in, word, '\0');
  return word;
}

bool sameApp(const Workspace::App& a, const Workspace::App& b) {
  return a.bundleID == b.bundleID && a.pid == b.pid && a.name == b.name && a.midiPeer == b.midiPeer;
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(MainLoop& loop, MidiApi api, std::string procRoot)
    : loop_(loop), api_(api), procRoot_(std::move(procRoot)) {}

void LinuxWorkspace::start() {
  if (timer_.active()) return;
  if (api_ == MidiApi::jack) peers_ = watchJackPeers(loop_, lifetime_.guard([this] { refresh(); }));
  if (api_ == MidiApi::alsa) peers_ = watchAlsaPeers();
  refresh();
  timer_ = loop_.every(1.0, lifetime_.guard([this] { refresh(); }));
}

LinuxWorkspace::~LinuxWorkspace() {
  timer_.cancel();
  peers_.reset();  // no callbacks after this
}

void LinuxWorkspace::scanProcesses() {
  std::set<long> alive;
  std::error_code error;
  for (std::filesystem::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    alive.insert(pid);
    Process& process = processes_[pid];
    if (process.looks >= kReadLooks) continue;
    ++process.looks;
    const std::string folder = it->path().string();
    const std::string comm = firstLine(folder + "/comm");
    process.daw.reset();
    if (auto id = dawOfProcess(comm, firstWord(folder + "/cmdline"))) {
      process.daw = App{};
      process.daw->bundleID = *id;
      process.daw->pid = pid;
      process.daw->name = comm;
    }
  }
  std::erase_if(processes_, [&](const auto& entry) { return !alive.count(entry.first); });
}

void LinuxWorkspace::refresh() {
  scanProcesses();

  std::vector<App> now;
  if (peers_) {
    for (const auto& peer : peers_->peers()) {
      App app;
      app.name = peer.client;
      app.pid = peer.pid;
      app.midiPeer = true;
      if (auto id = dawOfMidiClient(peer.client, peer.ports)) {
        app.bundleID = *id;
      } else if (auto it = processes_.find(peer.pid); peer.pid != 0 && it != processes_.end() && it->second.daw) {
        app.bundleID = it->second.daw->bundleID;  // a client named otherwise, started from a DAW's program
      }
      now.push_back(std::move(app));
    }
  }
  for (const auto& entry : processes_) {
    const auto& process = entry.second;
    if (!process.daw) continue;
    const bool connected = std::any_of(now.begin(), now.end(), [&](const App& a) { return a.pid == entry.first; });
    if (!connected) now.push_back(*process.daw);
  }

  // Tell observers of what went and what came, in that order.
  const auto before = std::move(apps_);
  apps_ = now;
  for (const auto& old : before)
    if (std::none_of(now.begin(), now.end(), [&](const App& a) { return sameApp(a, old); }))
      observers_.notify(Event::terminated, old.bundleID);
  for (const auto& app : now)
    if (std::none_of(before.begin(), before.end(), [&](const App& a) { return sameApp(a, app); }))
      observers_.notify(Event::launched, app.bundleID);
}

}  // namespace kestrova
