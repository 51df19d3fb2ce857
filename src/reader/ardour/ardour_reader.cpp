#include "reader/ardour/ardour_reader.h"

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "reader/ardour/locate.h"

namespace kestrova::ardour {

namespace {

constexpr double kSlack = 0.001;  // a repeating timer may fire a hair early

}  // namespace

ArdourReader::ArdourReader(MainLoop& loop, BackgroundWork& work, std::string procRoot)
    : loop_(loop), work_(work), procRoot_(std::move(procRoot)), osc_(loop) {
  osc_.onStrips = lifetime_.guard([this] { publish(); });
  osc_.onSaved = lifetime_.guard([this] { checkFile(); });
  osc_.onSession = lifetime_.guard([this] { sessionNamed(); });
  // After silence Ardour may have another session under the same name (in another folder): look again.
  osc_.onLive = lifetime_.guard([this] {
    ++generation_;
    lookSession_ = true;
    look();
  });
  // Ardour fell silent: its OSC port is looked at afresh before the link registers again (a look already running
  // may have seen the port of the server that just went).
  osc_.onSilent = lifetime_.guard([this] {
    ++generation_;
    lookSession_ = true;
    look();
  });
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
  changedAt_ = loop_.now();
  look();
  timer_ = loop_.every(1.0, lifetime_.guard([this] { tick(); }));
}

void ArdourReader::refresh() {
  if (!following_) return;
  osc_.refresh();
  checkFile();
}

bool ArdourReader::serving() const {
  if (!following_) return false;
  if (session_ || !osc_.state().strips().empty()) return true;
  return loop_.now() - changedAt_ < kSettle;
}

std::string ArdourReader::status() const {
  if (!following_) return {};
  if (!pid_) return "no Ardour process of this user found";
  std::string text = "Ardour " + std::to_string(*pid_) + ": ";
  if (found_) {
    text += "session " + found_->file + " (found by " + found_->how + ")";
  } else if (!osc_.state().strips().empty()) {
    text += "no session file found; tracks from OSC only";
  } else if (serving()) {
    text += "looking for the session";
  } else {
    text +=
        "the open session is not known for sure (Ardour's OSC is off or silent, and it holds no file of a "
        "session open): tracks from the surface";
  }
  if (osc_.waitingForPort()) return text + "; it holds no OSC port now (OSC off, or between two sessions)";
  text += "; OSC port " + std::to_string(osc_.port()) + (osc_.live() ? " live" : " silent") + " from " +
          osc_.localAddress();
  return text;
}

void ArdourReader::forget() {
  osc_.close();
  pid_.reset();
  found_.reset();
  file_.reset();
  stamp_ = {};
  session_.reset();
  delivered_.reset();
  deliveredMarkers_.clear();
  lookSession_ = true;
  ++generation_;
  changedAt_ = loop_.now();
}

void ArdourReader::tick() {
  osc_.check();
  // A reader that stopped serving delivers its next project afresh.
  if (!serving()) delivered_.reset();
  // While OSC is live it names every change; without it, the open files are looked at now and then. An Ardour
  // preferred over the one followed (it came onto our MIDI ports) is taken even while the other's OSC is live.
  const auto preferred = candidates ? candidates() : std::vector<long>{};
  const bool other = !preferred.empty() && preferred.front() != pid_;
  if (lookSession_ || !osc_.live() || other) look();
  checkFile();
}

void ArdourReader::look() {
  if (looking_) return;
  const double now = loop_.now();
  if (!lookSession_ && pid_ && now - lookedAt_ + kSlack < kLookAgain) return;
  looking_ = true;
  lookedAt_ = now;
  const auto preferred = candidates ? candidates() : std::vector<long>{};
  const bool wantPort = !osc_.live();
  const bool wantSession = lookSession_ || !osc_.live();
  Look job;
  job.generation = generation_;
  MainLoop& loop = loop_;
  auto done = lifetime_.guard([this](Look found) { looked(std::move(found)); });
  work_.start([&loop, done, job, procRoot = procRoot_, preferred, current = pid_, snapshot = osc_.state().snapshot(),
               wantPort, wantSession]() mutable {
    if (!preferred.empty()) {
      job.pid = preferred.front();
    } else if (current && ownProcess(*current, procRoot)) {
      job.pid = current;
    } else if (auto all = ardourProcesses(procRoot); !all.empty()) {
      job.pid = all.front();
    }
    if (job.pid) {
      const bool other = job.pid != current;
      if (other || wantPort) {
        job.portLooked = true;
        job.port = oscPort(*job.pid, procRoot);
      }
      if (other || wantSession) {
        job.sessionLooked = true;
        job.session = openSession(*job.pid, other ? std::nullopt : snapshot, procRoot);
      }
    }
    loop.post([done, job = std::move(job)]() mutable { done(std::move(job)); });
  });
}

void ArdourReader::looked(Look found) {
  looking_ = false;
  if (!following_) return;
  if (!found.pid) {
    if (pid_) {
      forget();
      publish();
    }
    return;
  }
  if (found.pid != pid_) {
    // Another Ardour (or the first): start over with it.
    forget();
    pid_ = found.pid;
    if (found.port) osc_.open(*found.port);
  } else if (found.generation != generation_) {
    return;  // the session changed while this look ran: the next look counts
  } else if (found.portLooked) {
    // Registering only where this Ardour is seen to listen (it may have taken the next free port).
    if (found.port) {
      osc_.confirm(*found.port);
    } else {
      osc_.withdraw();
    }
  }
  if (found.sessionLooked) {
    lookSession_ = false;
    setFound(std::move(found.session));
  }
}

void ArdourReader::sessionNamed() {
  // Ardour named another session, or none: the file of the one before no longer holds. The first name Ardour
  // gives may be that of the file already found; the look keeps it then.
  const auto& name = osc_.state().snapshot();
  const bool replaced = !name || (found_ && std::filesystem::path(found_->file).stem() != *name);
  ++generation_;
  lookSession_ = true;
  if (replaced) {
    changedAt_ = loop_.now();
    setFound(std::nullopt);
  }
  look();
  publish();
}

void ArdourReader::setFound(std::optional<FoundSession> found) {
  if (found == found_) return;
  if (!found || !found_ || found->file != found_->file) {
    session_.reset();
    stamp_ = {};
    readAgain_ = false;
  }
  found_ = std::move(found);
  file_ = found_ ? std::optional<std::string>(found_->file) : std::nullopt;
  checkFile();
  publish();
}

void ArdourReader::checkFile() {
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
  auto done = lifetime_.guard([this, path](std::optional<Session> s) {
    reading_ = false;
    // A file whose times cannot be read says so once, in one line, until another reason or none replaces it.
    const std::string refused = s ? s->refused : refused_;
    if (!refused.empty() && refused != refused_) std::fprintf(stderr, "kestrova-link: %s\n", refused.c_str());
    refused_ = refused;
    if (s && file_ == path) session_ = std::move(s);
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
  // The channels as Ardour's Mackie surface shows them, so that track n is strip n: no foldback buses, and the
  // VCAs after the routes (where Ardour numbers them; a list that says otherwise is put in that order).
  std::vector<const OscState::Strip*> shown;
  for (const auto& s : strips)
    if (s.kind != "foldback") shown.push_back(&s);
  std::stable_partition(shown.begin(), shown.end(), [](const OscState::Strip* s) { return s->kind != "vca"; });
  for (const auto* strip : shown) {
    const auto& s = *strip;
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
    for (const auto& m : session_->markers) markers.push_back({m.name, m.bar, m.end});
  if (project == delivered_ && markers == deliveredMarkers_) return;
  delivered_ = project;
  deliveredMarkers_ = markers;
  if (onProject) onProject(std::move(*project), std::move(markers));
}

}  // namespace kestrova::ardour
