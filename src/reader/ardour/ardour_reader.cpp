#include "reader/ardour/ardour_reader.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "reader/ardour/locate.h"

namespace kestrova::ardour {

namespace {

constexpr int kRefreshTicks = 5;  // the live link registers again and re-lists the strips every 5 s

}  // namespace

ArdourReader::ArdourReader(MainLoop& loop, BackgroundWork& work, std::string procRoot)
    : loop_(loop), work_(work), procRoot_(std::move(procRoot)), osc_(loop) {
  osc_.onStrips = lifetime_.guard([this] { publish(); });
  osc_.onSaved = lifetime_.guard([this] { checkFile(); });
}

ArdourReader::~ArdourReader() { timer_.cancel(); }

bool ArdourReader::enabledByEnvironment() {
  const char* value = std::getenv("KESTROVA_ARDOUR_READER");
  return !value || std::string_view(value) != "0";
}

void ArdourReader::follow(bool on) {
  if (on == following_) return;
  following_ = on;
  if (!on) {
    timer_.cancel();
    forget();
    return;
  }
  tick();
  timer_ = loop_.every(1.0, lifetime_.guard([this] { tick(); }));
}

void ArdourReader::refresh() {
  if (!following_) return;
  osc_.refresh();
  checkFile();
}

void ArdourReader::forget() {
  osc_.close();
  pid_.reset();
  file_.reset();
  fileFor_.reset();
  stamp_ = {};
  session_.reset();
  delivered_.reset();
  deliveredMarkers_.clear();
  ticks_ = 0;
}

void ArdourReader::tick() {
  ++ticks_;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (pid_ && !fs::exists(fs::path(procRoot_) / std::to_string(*pid_), ec)) forget();
  // Follow the preferred Ardour; another one taking its place (on our MIDI ports) starts over. With none
  // reported, the one followed stays while it lives, else the first found.
  auto found = candidates ? candidates() : std::vector<long>{};
  if (found.empty()) found = pid_ ? std::vector<long>{*pid_} : ardourProcesses(procRoot_);
  if (found.empty()) return;
  if (pid_ != found.front()) {
    forget();
    pid_ = found.front();
    osc_.open(oscPort(*pid_, procRoot_));
    ticks_ = 0;
  } else if (ticks_ % kRefreshTicks == 0 || osc_.state().strips().empty()) {
    osc_.refresh();
  }
  checkFile();
}

void ArdourReader::checkFile() {
  if (!pid_) return;
  // Look for the session until found, and again when Ardour names another snapshot (a "Save As").
  const auto& snapshot = osc_.state().snapshot();
  if (!file_ || (snapshot && fileFor_ != snapshot)) {
    auto found = openSession(*pid_, snapshot, procRoot_);
    if (found != file_) {
      file_ = found;
      stamp_ = {};
    }
    fileFor_ = snapshot;
  }
  if (!file_) return;
  struct stat info {};
  Stamp now;
  if (::stat(file_->c_str(), &info) == 0) now = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
  if (now == stamp_) return;
  stamp_ = now;
  read(*file_);
}

void ArdourReader::read(const std::string& path) {
  if (reading_) {
    readAgain_ = true;
    return;
  }
  reading_ = true;
  MainLoop& loop = loop_;
  auto done = lifetime_.guard([this](std::optional<Session> s) {
    reading_ = false;
    // A file whose times cannot be read says so once, in one line, until another reason or none replaces it.
    const std::string refused = s ? s->refused : refused_;
    if (!refused.empty() && refused != refused_) std::fprintf(stderr, "kestrova-link: %s\n", refused.c_str());
    refused_ = refused;
    if (s) session_ = std::move(s);
    if (std::exchange(readAgain_, false) && file_) read(*file_);
    publish();
  });
  work_.start([&loop, path, done]() mutable {
    auto s = readSessionFile(path);
    loop.post([done, s = std::move(s)]() mutable { done(std::move(s)); });
  });
}

std::optional<Project> ArdourReader::combine(const std::optional<Session>& file, const OscState& live) {
  const auto& strips = live.strips();
  if (!file && strips.empty()) return std::nullopt;
  Project project = file ? file->project : Project{};
  if (!file && live.snapshot()) project.name = *live.snapshot();
  if (strips.empty()) return project;

  // The live list is the truth for tracks; the file adds colours and regions, matched by name in order (the
  // file may be older than a rename or a move, and then a track goes without them until the next save).
  std::multimap<std::string, const Project::Track*> byName;
  for (const auto& t : project.tracks) byName.emplace(t.name, &t);
  std::map<int, int> renumber;  // file track number -> live track number
  std::vector<Project::Track> tracks;
  for (const auto& s : strips) {
    Project::Track t;
    t.n = static_cast<int>(tracks.size()) + 1;
    t.name = s.name;
    t.kind = s.kind;
    t.mute = s.mute;
    t.solo = s.solo;
    t.rec = s.rec;
    t.selected = s.selected;
    t.buttons = true;
    if (auto it = byName.find(s.name); it != byName.end()) {
      t.color = it->second->color;
      renumber[it->second->n] = t.n;
      byName.erase(it);
    }
    tracks.push_back(std::move(t));
  }
  std::vector<Project::Region> regions;
  for (auto r : project.regions) {
    auto it = renumber.find(r.track);
    if (it == renumber.end()) continue;
    r.track = it->second;
    r.color = tracks[static_cast<std::size_t>(r.track - 1)].color;
    regions.push_back(std::move(r));
  }
  project.tracks = std::move(tracks);
  project.regions = std::move(regions);
  return project;
}

void ArdourReader::publish() {
  if (!following_) return;
  auto project = combine(session_, osc_.state());
  if (!project) return;
  std::vector<Marker> markers;
  if (session_)
    for (const auto& m : session_->markers) markers.push_back({m.name, m.bar});
  if (project == delivered_ && markers == deliveredMarkers_) return;
  delivered_ = project;
  deliveredMarkers_ = markers;
  if (onProject) onProject(std::move(*project), std::move(markers));
}

}  // namespace kestrova::ardour
