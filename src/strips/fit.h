#pragma once
// Which tracks are on the eight strips, decided from the strip names on the LCD alone.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reader/project.h"

namespace kestrova {

// The offset a bank move should produce, and until when that expectation counts.
struct ExpectedOffset {
  int o = 0;
  double until = 0;
  bool operator==(const ExpectedOffset&) const = default;
};

using StripNames = std::array<std::string, 8>;

// Strip position of a track that has no strip under the strip map: never within eight of any offset.
inline constexpr std::int64_t kNoStrip = -(std::int64_t{1} << 62);

// A name lower-cased, without spaces, as user-perceived characters: what fitting compares.
using FoldedName = std::vector<std::string>;

// Folded names kept from one fit to the next. Every surface change and every poll of a wait fits the strips
// again, while the names on the LCD and in the project change far less often, and folding is the dearest step.
class FoldCache {
 public:
  // The folded form of `text`; the reference holds until the next `trim`.
  const FoldedName& fold(std::string_view text);
  // Forgets everything once it holds more than a few thousand names. Call between fits, never during one.
  void trim();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, FoldedName, Hash, std::equal_to<>> names_;
};

// The eight 7-byte cells of the LCD's upper line, each repaired as UTF-8 and trimmed.
StripNames stripNamesOf(std::span<const std::uint8_t> lcd);

// Index of the first lit Select light (notes 0x18 to 0x1F), if any.
std::optional<int> selectedStripOf(std::span<const std::uint8_t> lights);

// Words the DAW shows in place of a name for a moment; never evidence against a track.
bool isTransient(std::string_view stripName);

// Does the strip name abbreviate the track name? Case and spaces are ignored and the strip
// name must be a subsequence of the track name, compared by user-perceived characters.
bool abbreviates(std::string_view shortName, std::string_view longName);

// The project's tracks with placeholders for the numbers the reader did not report, so
// that the list lines up with the DAW's channel numbering.
std::vector<Project::Track> filledTracksOf(const Project& project);

// The tracks in the order the surface shows them.
std::vector<Project::Track> stripTracksOf(const Project& project, const std::optional<std::vector<int>>& stripMap,
                                          bool stripFill);

// What the tie-breakers of fitting look at besides the names.
struct FitContext {
  StripNames names;
  std::optional<int> selectedStrip;
  const Project* project = nullptr;  // its first selected track breaks ties
  std::optional<ExpectedOffset> expected;
  double now = 0;
  std::optional<int> lastOffset;
};

// Every offset at which the tracks agree with the strip names, in increasing order.
std::vector<int> fitCandidates(const std::vector<Project::Track>& tracks, const StripNames& names);

// The offset at which the tracks fit the strip names, settling ties; absent when no
// offset fits or nothing settles an ambiguity. With `folds`, names are folded through it.
std::optional<int> fitOffset(const std::vector<Project::Track>& tracks, const FitContext& context,
                             FoldCache* folds = nullptr);

// Controller state that the strict offset reads and updates.
struct OffsetState {
  const std::optional<std::vector<int>>& stripMap;
  bool markerMode = false;
  std::optional<int>& lastOffset;
  bool& stripFill;
};

// The offset fitted afresh from the LCD. Updates lastOffset when found and records which
// of the unmapped track lists fitted.
std::optional<int> strictOffsetOf(const Project& project, FitContext context, OffsetState state,
                                  FoldCache* folds = nullptr);

// Index of track n in the strip track list; without a map a missing track is assumed at n - 1.
std::int64_t stripPosOf(const std::vector<Project::Track>& stripTracks, int n, bool hasMap);

}  // namespace kestrova
