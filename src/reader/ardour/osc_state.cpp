/*
 * Turns decoded OSC messages into the strip list and snapshot name, and tells the caller through
 * an Effect what changed. Reply messages build a list in incoming_, which replaces strips_ once
 * its end marker arrives and its numbering holds. Feedback messages then edit single strips of
 * that list in place, so feedback for a strip not yet listed is dropped. A new session name
 * empties both lists.
 */
#include "reader/ardour/osc_state.h"

#include "reader/ardour/session_file.h"

namespace kestrova::ardour {

namespace {

std::optional<std::int64_t> number(const OscArg& a) {
  if (auto i = std::get_if<std::int64_t>(&a)) return *i;
  // The range test also turns away NaN, and keeps the cast within what the integer can hold.
  if (auto d = std::get_if<double>(&a); d && *d >= -1e9 && *d <= 1e9) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

std::optional<bool> flag(const OscArg& a) {
  if (auto i = std::get_if<std::int64_t>(&a)) return *i != 0;
  if (auto d = std::get_if<double>(&a)) return *d > 0.5;
  return std::nullopt;
}

const std::string* text(const OscArg& a) { return std::get_if<std::string>(&a); }

std::string clippedName(const std::string& s) {
  if (s.size() <= kMaxNameBytes) return s;
  // s[cut] is the first byte dropped. If it continues a character, the cut moves back to that
  // character's start, so the whole character goes.
  std::size_t cut = kMaxNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

void OscState::forgetStrips() {
  strips_.clear();
  incoming_.clear();
}

// Requiring two arguments here is what lets apply read args[1] without a check. The pointer holds
// until strips_ is next replaced or cleared.
OscState::Strip* OscState::strip(const std::vector<OscArg>& args) {
  if (args.size() < 2) return nullptr;
  auto ssid = number(args[0]);
  if (!ssid) return nullptr;
  for (auto& s : strips_)
    if (s.ssid == *ssid) return &s;
  return nullptr;
}

OscState::Effect OscState::apply(std::string_view path, const std::vector<OscArg>& args) {
  if (path == "#reply" || path == "/reply") {
    // One strip of a list: type, name, inputs, outputs, mute, solo, ssid[, rec] ... then "end_route_list".
    if (args.empty()) return Effect::none;
    const std::string* first = text(args[0]);
    if (first && *first == "end_route_list") {
      // Ardour numbers the strips of a list 1 to N; a gap means datagrams were lost: keep the last whole list.
      bool whole = true;
      // Numbers 1, 2, 4 fail at i = 2, where 3 is due. An empty list passes and clears the strips.
      for (std::size_t i = 0; i < incoming_.size(); ++i) whole = whole && incoming_[i].ssid == static_cast<int>(i) + 1;
      if (!whole) {
        incoming_.clear();
        return Effect::none;
      }
      const bool changed = incoming_ != strips_;
      strips_ = std::move(incoming_);
      incoming_.clear();
      return changed ? Effect::strips : Effect::none;
    }
    // Entries past kMaxTracks are dropped from the tail, so the numbering of those kept still
    // passes the check above.
    if (!first || args.size() < 7 || incoming_.size() >= kMaxTracks) return Effect::none;
    const std::string* name = text(args[1]);
    auto mute = flag(args[4]), solo = flag(args[5]);
    auto ssid = number(args[6]);
    if (!name || !mute || !solo || !ssid) return Effect::none;
    Strip s;
    s.ssid = static_cast<int>(*ssid);
    s.kind = *first == "AT"   ? "audio"
             : *first == "MT" ? "midi"
             : *first == "V"  ? "vca"
             : *first == "FB" ? "foldback"
                              : "other";
    s.name = clippedName(*name);
    s.mute = *mute;
    s.solo = *solo;
    if (args.size() >= 8) s.rec = flag(args[7]).value_or(false);
    // Selection is not in the list; keep what feedback said.
    for (const auto& known : strips_)
      if (known.ssid == s.ssid) s.selected = known.selected;
    incoming_.push_back(std::move(s));
    return Effect::none;
  }
  if (path == "/strip/list") return Effect::listStale;  // strips were added, removed or moved
  if (path == "/session_name") {
    if (args.empty() || !text(args[0])) return Effect::none;
    // A closing session clears the name to a blank.
    std::optional<std::string> name = clippedName(*text(args[0]));
    if (name->find_first_not_of(' ') == std::string::npos) name.reset();
    // After "Mix", another "Mix" is a save, a blank is a session change to none, and a second
    // blank is nothing.
    if (name == snapshot_ && name) return Effect::saved;
    if (name == snapshot_) return Effect::none;
    snapshot_ = std::move(name);
    // This also drops a half-received list, whose entries belong to the old session.
    forgetStrips();
    return Effect::session;
  }
  Strip* s = strip(args);
  if (!s) return Effect::none;
  auto set = [&](bool& field) {
    auto v = flag(args[1]);
    // Feedback that repeats the known value reports no change.
    if (!v || *v == field) return Effect::none;
    field = *v;
    return Effect::strips;
  };
  if (path == "/strip/mute") return set(s->mute);
  if (path == "/strip/solo") return set(s->solo);
  if (path == "/strip/recenable") return set(s->rec);
  if (path == "/strip/select") return set(s->selected);
  if (path == "/strip/name") {
    const std::string* name = text(args[1]);
    if (!name) return Effect::none;
    std::string clipped = clippedName(*name);
    if (clipped == s->name) return Effect::none;
    s->name = std::move(clipped);
    return Effect::strips;
  }
  return Effect::none;
}

}  // namespace kestrova::ardour
