/*
 * Works out which track is on the first of eight strips by comparing the short names on the LCD
 * with the project's track names. stripNamesOf() cuts the LCD into names, candidates() lists each
 * offset those names allow, and fitOffset() chooses one using the selection, an expected bank move
 * or the previous answer. strictOffsetOf() decides which track list to search: the mapped one, the
 * plain one, or the one with missing numbers filled in. Comparison works on folded names, kept in
 * a FoldCache that the caller can carry from one fit to the next.
 */
#include "strips/fit.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "surface/buttons.h"

namespace kestrova {

namespace {

// No DAW numbers tracks this high; a larger number is a misread and is not padded out.
constexpr int kMostFilledTracks = 10000;

// Canonically composed, so that an accented letter typed as one code point or as a letter plus a combining
// mark is the same character to the comparison.
std::string composed(const std::string& valid) {
  // utf8proc allocates the result with malloc, so each path out must free it. On failure the text
  // is compared as it stands.
  utf8proc_uint8_t* out = nullptr;
  const auto length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0 || !out) {
    std::free(out);
    return valid;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  std::free(out);
  return result;
}

// Lower-cased, spaces removed, split into user-perceived characters.
FoldedName folded(std::string_view text) {
  // Plain ASCII (the usual case) needs no Unicode tables.
  if (charPerByte(text)) {
    std::vector<std::string> chars;
    chars.reserve(text.size());
    for (char ch : text)
      if (ch != ' ') chars.emplace_back(1, ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return chars;
  }
  std::string lower = composed(lowerCase(text));
  std::erase(lower, ' ');
  return graphemes(lower);
}

// True if the short name's characters occur in the long one in the same order, gaps allowed.
// Taking the earliest match each time is enough: "bsdr" in "bassdrum" matches at 0, 2, 4 and 5. An
// empty short name matches nothing, so a blank strip rules out a named track.
bool isSubsequence(const std::vector<std::string>& shortChars, const std::vector<std::string>& longChars) {
  if (shortChars.empty()) return false;
  size_t at = 0;
  for (const auto& c : shortChars) {
    while (at < longChars.size() && longChars[at] != c) ++at;
    if (at == longChars.size()) return false;
    ++at;
  }
  return true;
}

// The pointers lead into the FoldCache, so it must not be trimmed while they are in use. A
// transient strip has a null pointer, so test its flag first.
struct PreparedNames {
  std::array<const FoldedName*, 8> chars{};
  std::array<bool, 8> transient{};
};

PreparedNames prepare(const StripNames& names, FoldCache& folds) {
  PreparedNames p;
  for (size_t i = 0; i < 8; ++i) {
    p.transient[i] = isTransient(names[i]);
    if (!p.transient[i]) p.chars[i] = &folds.fold(names[i]);
  }
  return p;
}

std::vector<int> candidates(const std::vector<Project::Track>& tracks, const PreparedNames& names, FoldCache& folds) {
  // Each track name is folded at most once per fit.
  std::vector<const FoldedName*> trackChars(tracks.size(), nullptr);
  auto charsOf = [&](size_t k) -> const FoldedName& {
    if (!trackChars[k]) trackChars[k] = &folds.fold(tracks[k].name);
    return *trackChars[k];
  };
  std::vector<int> result;
  // Offset o puts track o + i on strip i. Offsets are tried upwards, so the result is sorted,
  // which fitOffset() relies on for its binary search.
  for (size_t o = 0; o < tracks.size(); ++o) {
    bool fits = true;
    for (size_t i = 0; i < 8 && fits; ++i) {
      const size_t k = o + i;
      // A strip past the last track, or over an unnamed one, cannot contradict the offset. Offsets
      // near the end are therefore tested on fewer names.
      if (k >= tracks.size() || tracks[k].name.empty()) continue;
      if (names.transient[i]) continue;
      fits = isSubsequence(*names.chars[i], charsOf(k));
    }
    if (fits) result.push_back(static_cast<int>(o));
  }
  return result;
}

}  // namespace

const FoldedName& FoldCache::fold(std::string_view text) {
  if (auto found = names_.find(text); found != names_.end()) return found->second;
  return names_.emplace(std::string(text), folded(text)).first->second;
}

void FoldCache::trim() {
  // A project has a few hundred names at most; more means names that came and went.
  constexpr std::size_t kMostNames = 4096;
  // Clearing ends all references that fold() has returned, so call this between fits and not
  // during one.
  if (names_.size() > kMostNames) names_.clear();
}

StripNames stripNamesOf(std::span<const std::uint8_t> lcd) {
  StripNames names;
  for (size_t i = 0; i < 8; ++i) {
    // Clamping both ends lets a short LCD give short or empty names: with 10 bytes, strip 1 gets
    // bytes 7 to 9 and strips 2 to 7 get nothing.
    const size_t from = std::min(lcd.size(), 7 * i);
    const size_t to = std::min(lcd.size(), 7 * i + 7);
    std::string_view cell(reinterpret_cast<const char*>(lcd.data()) + from, to - from);
    names[i] = trimSpace(utf8Sanitize(cell));
  }
  return names;
}

std::optional<int> selectedStripOf(std::span<const std::uint8_t> lights) {
  for (int i = 0; i < 8; ++i) {
    const size_t note = button::select1 + i;
    // A light beyond the end of the data counts as off; if several are lit, the leftmost wins.
    if (note < lights.size() && lights[note] != 0) return i;
  }
  return std::nullopt;
}

bool isTransient(std::string_view stripName) {
  static constexpr std::string_view kWords[] = {"Mute", "Solo", "Rec", "Volume", "Pan", "Select"};
  // An exact match, case included: a strip reading "Pan" says nothing about its track's name,
  // while "pan" is compared as a name.
  return std::find(std::begin(kWords), std::end(kWords), stripName) != std::end(kWords);
}

bool abbreviates(std::string_view shortName, std::string_view longName) {
  return isSubsequence(folded(shortName), folded(longName));
}

std::vector<Project::Track> filledTracksOf(const Project& project) {
  if (project.tracks.empty()) return project.tracks;
  int m = project.tracks.front().n;
  for (const auto& t : project.tracks) m = std::max(m, t.n);
  // When the highest number does not exceed the number of tracks, the list is returned as it is.
  // Tracks 1, 2 and 5 give m = 5 against 3 entries, so places 3 and 4 are filled.
  if (m <= 0 || m > kMostFilledTracks || static_cast<size_t>(m) <= project.tracks.size()) return project.tracks;
  // The first track with each number, found in one pass: this runs on every surface change.
  std::vector<const Project::Track*> byNumber(static_cast<size_t>(m) + 1, nullptr);
  for (const auto& t : project.tracks)
    if (t.n > 0 && !byNumber[static_cast<size_t>(t.n)]) byNumber[static_cast<size_t>(t.n)] = &t;
  std::vector<Project::Track> filled;
  filled.reserve(static_cast<size_t>(m));
  for (int n = 1; n <= m; ++n) {
    if (const Project::Track* t = byNumber[static_cast<size_t>(n)]) {
      filled.push_back(*t);
    } else {
      // No name is set here, and candidates() lets an unnamed track stand under any strip.
      Project::Track placeholder;
      placeholder.n = n;
      placeholder.buttons = true;
      filled.push_back(placeholder);
    }
  }
  return filled;
}

std::vector<Project::Track> stripTracksOf(const Project& project, const std::optional<std::vector<int>>& stripMap,
                                          bool stripFill) {
  if (stripMap) {
    std::vector<Project::Track> tracks;
    tracks.reserve(stripMap->size());
    // The map sets the order. A number the project lacks is skipped, so the tracks after it move
    // up one place.
    for (int n : *stripMap)
      if (const Project::Track* t = project.track(n)) tracks.push_back(*t);
    return tracks;
  }
  if (stripFill) return filledTracksOf(project);
  return project.tracks;
}

std::vector<int> fitCandidates(const std::vector<Project::Track>& tracks, const StripNames& names) {
  FoldCache folds;
  return candidates(tracks, prepare(names, folds), folds);
}

std::optional<int> fitOffset(const std::vector<Project::Track>& tracks, const FitContext& context, FoldCache* folds) {
  if (tracks.empty()) return std::nullopt;
  FoldCache ownFolds;  // for this fit alone, when the caller keeps none
  FoldCache& cache = folds ? *folds : ownFolds;
  const std::vector<int> found = candidates(tracks, prepare(context.names, cache), cache);
  // Takes a long long because the offsets tested may be negative or come from arithmetic on track
  // numbers; such values are simply not found.
  auto isCandidate = [&](long long o) { return std::binary_search(found.begin(), found.end(), o); };
  const long long count = static_cast<long long>(tracks.size());

  // The DAW's own selection says which track is on the lit strip.
  if (context.selectedStrip && context.project) {
    if (const Project::Track* sel = context.project->selectedTrack()) {
      // The position in the list is preferred, since a mapped list need not follow track numbers;
      // n - 1 stands in when the track is not listed.
      long long i = static_cast<long long>(sel->n) - 1;
      auto it = std::find_if(tracks.begin(), tracks.end(), [&](const Project::Track& t) { return t.n == sel->n; });
      if (it != tracks.end()) i = it - tracks.begin();
      // A selected track at index 10 with strip 2 lit means offset 8. It is accepted only if the
      // names allow it, as the light and the project may be out of step.
      const long long o = i - *context.selectedStrip;
      if (isCandidate(o)) return static_cast<int>(o);
    }
  }
  // The bank move just made said where it should land.
  if (context.expected && context.now < context.expected->until && isCandidate(context.expected->o))
    return context.expected->o;

  // Offsets with a track under all eight strips are weighed first: with 10 tracks those are 0 to
  // 2. A single one of them settles the matter; several leave it to the previous answer.
  std::vector<int> full;
  for (int o : found)
    if (o + 8 <= count) full.push_back(o);
  if (full.size() == 1) return full.front();
  if (full.empty() && !found.empty()) {
    const int f = found.front();
    // The lowest offset puts the most tracks on the strips. One that leaves just the last track
    // rests on a single name, so it is refused unless the project has one track: of 5 tracks,
    // offset 3 passes and 4 does not.
    if (count - f > 1 || count == 1) return f;
  }
  // Otherwise follow the previous answer.
  if (context.lastOffset && isCandidate(*context.lastOffset)) return context.lastOffset;
  return std::nullopt;
}

std::optional<int> strictOffsetOf(const Project& project, FitContext context, OffsetState state, FoldCache* folds) {
  if (state.markerMode) return std::nullopt;
  // The context is a by-value copy, so the caller's own project pointer is untouched.
  context.project = &project;
  std::optional<int> r;
  if (state.stripMap) {
    r = fitOffset(stripTracksOf(project, state.stripMap, false), context, folds);
    if (!r) return std::nullopt;
  } else {
    // The plain list goes first because placeholders match any strip and would make a wrong offset
    // easier to accept.
    r = fitOffset(project.tracks, context, folds);
    if (r) {
      state.stripFill = false;
    } else {
      const std::vector<Project::Track> filled = filledTracksOf(project);
      // Equal sizes mean that nothing was filled in, so a second fit would only repeat the first.
      if (filled.size() == project.tracks.size()) return std::nullopt;
      r = fitOffset(filled, context, folds);
      if (!r) return std::nullopt;
      state.stripFill = true;
    }
  }
  // Reached only with an answer; the early returns assign nothing to state.
  state.lastOffset = r;
  return r;
}

std::int64_t stripPosOf(const std::vector<Project::Track>& stripTracks, int n, bool hasMap) {
  for (size_t i = 0; i < stripTracks.size(); ++i)
    if (stripTracks[i].n == n) return static_cast<std::int64_t>(i);
  // Without a map, an unlisted track is taken to sit at its number, so track 12 gives 11. With a
  // map, being unlisted means having no strip.
  return hasMap ? kNoStrip : static_cast<std::int64_t>(n) - 1;
}

}  // namespace kestrova
