/*
 * Merges two views of what runs, the MIDI peers and a scan of the process table, into one list of
 * apps and tells observers how it changed. Each tick calls refresh(), which runs look() for the
 * process side and update() for the merge. With background work, look() hands copies to a job
 * whose result is posted back to the loop and merged by a second update(). The member state is
 * therefore touched on the loop alone, and a flag keeps one job in flight at a time.
 */
#include "platform/linux/linux_workspace.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/daw_programs.h"
#include "platform/linux/jack_client_process.h"

namespace kestrova {

namespace {

// Between fork and exec a process still shows its parent's names; three looks (about two seconds) see past that.
constexpr int kReadLooks = 3;

// A file that cannot be opened, say because the process has just exited, gives an empty string.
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

// The pid and the peer flag count too: a DAW first found by the scan and then connected over MIDI
// is reported as terminated, then launched, under the same bundle ID.
bool sameApp(const Workspace::App& a, const Workspace::App& b) {
  return a.bundleID == b.bundleID && a.pid == b.pid && a.name == b.name && a.midiPeer == b.midiPeer;
}

}  // namespace

LinuxWorkspace::LinuxWorkspace(MainLoop& loop, MidiApi api, std::string procRoot, BackgroundWork* work)
    : loop_(loop), api_(api), procRoot_(std::move(procRoot)), work_(work) {}

void LinuxWorkspace::start() {
  if (timer_.active()) return;
  // A connection change runs update() alone, without a full look; update() asks for one itself
  // when a peer's process is unknown.
  if (api_ == MidiApi::jack) peers_ = watchJackPeers(loop_, lifetime_.guard([this] { update(); }));
  if (api_ == MidiApi::alsa) peers_ = watchAlsaPeers();
  refresh();
  timer_ = loop_.every(1.0, lifetime_.guard([this] { refresh(); }));
}

LinuxWorkspace::~LinuxWorkspace() {
  timer_.cancel();
  peers_.reset();  // no callbacks after this
}

// Works on its arguments alone, so it can run off the loop. An unreadable root leaves nothing
// alive and so empties the map.
LinuxWorkspace::Processes LinuxWorkspace::scan(const std::string& procRoot, Processes known) {
  std::set<long> alive;
  std::error_code error;
  const auto me = ::getuid();
  for (std::filesystem::directory_iterator it(procRoot, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    alive.insert(pid);
    Process& process = known[pid];
    // A settled process costs one map lookup: after its third read the last verdict stands.
    if (process.foreign || process.looks >= kReadLooks) continue;
    ++process.looks;
    const std::string folder = it->path().string();
    struct stat info {};
    // A process that exits before the stat lands here as well; its entry goes once its pid is no
    // longer listed.
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != me) {
      process.foreign = true;  // another user's programs are not ours to follow
      process.daw.reset();
      continue;
    }
    const std::string comm = firstLine(folder + "/comm");
    process.daw.reset();
    if (auto id = dawOfProcess(comm, firstWord(folder + "/cmdline"))) {
      process.daw = App{};
      process.daw->bundleID = *id;
      process.daw->pid = pid;
      process.daw->name = comm;
    }
  }
  // Forgetting the dead also lets a pid that is later reused start again at zero looks.
  std::erase_if(known, [&](const auto& entry) { return !alive.count(entry.first); });
  return known;
}

std::map<std::string, long> LinuxWorkspace::clientProcesses(const std::string& procRoot, const Processes& processes,
                                                            const std::vector<std::string>& clients) {
  std::vector<long> daws;
  for (const auto& [pid, process] : processes)
    if (process.daw) daws.push_back(pid);
  std::map<std::string, long> found;
  // A client without a match is stored as 0 rather than left out, so that look() does not ask for
  // it again.
  for (const auto& client : clients) found[client] = jackClientProcess(client, daws, procRoot).value_or(0);
  return found;
}

// With background work, this update() still sees the previous scan; the job's own update() follows
// when it ends.
void LinuxWorkspace::refresh() {
  look();
  update();
}

void LinuxWorkspace::look() {
  // Peers whose process is not known yet (JACK does not say), asked once per client name.
  std::vector<std::string> clients;
  if (peers_ && api_ == MidiApi::jack)
    for (const auto& peer : peers_->peers())
      if (peer.pid == 0 && !clientPids_.contains(peer.client)) clients.push_back(peer.client);
  if (!work_) {
    processes_ = scan(procRoot_, std::move(processes_));
    for (auto& [client, pid] : clientProcesses(procRoot_, processes_, clients)) clientPids_[client] = pid;
    return;
  }
  // A request made during a job is dropped; the update() at the job's end asks again for clients
  // still without an entry.
  if (looking_) return;
  looking_ = true;
  // The job captures the loop and copies of the data, not this object, because it runs apart from
  // it; the loop must outlive the job.
  MainLoop& loop = loop_;
  auto done = lifetime_.guard([this](Processes processes, std::map<std::string, long> pids) {
    // Cleared before update(), which starts no new look while the flag is set.
    looking_ = false;
    processes_ = std::move(processes);
    // Merged, not replaced: the job answers just for the clients it was given.
    for (auto& [client, pid] : pids) clientPids_[client] = pid;
    update();
  });
  work_->start([&loop, done, root = procRoot_, known = processes_, clients]() mutable {
    auto processes = scan(root, std::move(known));
    auto pids = clientProcesses(root, processes, clients);
    loop.post([done, processes = std::move(processes), pids = std::move(pids)]() mutable {
      done(std::move(processes), std::move(pids));
    });
  });
}

void LinuxWorkspace::update() {
  std::vector<App> now;
  std::set<std::string> present;
  if (peers_) {
    for (const auto& peer : peers_->peers()) {
      App app;
      app.name = peer.client;
      app.pid = peer.pid;
      present.insert(peer.client);
      if (app.pid == 0)
        if (auto it = clientPids_.find(peer.client); it != clientPids_.end()) app.pid = it->second;
      app.midiPeer = true;
      if (auto id = dawOfMidiClient(peer.client, peer.ports)) {
        app.bundleID = *id;
      } else if (auto it = processes_.find(app.pid); app.pid != 0 && it != processes_.end() && it->second.daw) {
        app.bundleID = it->second.daw->bundleID;  // a client named otherwise, started from a DAW's program
      }
      now.push_back(std::move(app));
    }
  }
  // A client that went may come back as another program under the same name.
  std::erase_if(clientPids_, [&](const auto& entry) { return !present.contains(entry.first); });
  if (peers_ && api_ == MidiApi::jack && !looking_)
    for (const auto& app : now)
      if (app.pid == 0 && !clientPids_.contains(app.name)) {
        // One look gathers all unanswered clients, hence the break. It cannot repeat endlessly,
        // since each answer, even 0, leaves an entry.
        look();  // a new peer: find its process
        break;
      }
  for (const auto& entry : processes_) {
    const auto& process = entry.second;
    if (!process.daw) continue;
    // Matching by pid lists a connected DAW once: if a peer has pid 812, the scan's entry for 812
    // is skipped.
    const bool connected = std::any_of(now.begin(), now.end(), [&](const App& a) { return a.pid == entry.first; });
    if (!connected) now.push_back(*process.daw);
  }

  // Tell observers of what went and what came, in that order.
  const auto before = std::move(apps_);
  // Stored before the notifications, so an observer that reads runningApplications() gets the new
  // list. The loops below walk local copies, which a nested update() cannot disturb.
  apps_ = now;
  for (const auto& old : before)
    if (std::none_of(now.begin(), now.end(), [&](const App& a) { return sameApp(a, old); }))
      observers_.notify(Event::terminated, old.bundleID);
  for (const auto& app : now)
    if (std::none_of(before.begin(), before.end(), [&](const App& a) { return sameApp(a, app); }))
      observers_.notify(Event::launched, app.bundleID);
}

}  // namespace kestrova
