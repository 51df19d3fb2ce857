#pragma once
// Which tracks are on the eight strips right now, fitted afresh to what the LCD shows on every use. Holds the
// strip map and the little that carries over between uses: the last offset that fitted and the offset a bank move
// should produce. The strip names last read and the names last folded are kept too: they change far less often
// than they are fitted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "strips/fit.h"
#include "strips/strip_host.h"

namespace kestrova {

class StripFitting {
 public:
  explicit StripFitting(StripHost& host) : host_(host) {}

  StripNames stripNames() const;
  // Index of the first lit Select light.
  std::optional<int> selectedStrip() const;
  // The project's tracks in the order the surface shows them.
  std::vector<Project::Track> stripTracks() const;
  // Index in the strip track list of the track on the first strip; updates lastOffset and stripFill.
  std::optional<int> strictOffset();
  // strictOffset, else the last one that fitted.
  std::optional<int> offset();
  // Whether `project` under `map` would fit the strips as they are now; changes nothing.
  bool wouldFit(const Project& project, const std::vector<int>& map) const;
  // Index of track n in the strip track list (kNoStrip when the map has no strip for it).
  std::int64_t pos(int n) const;
  // strictOffset, else lastOffset, else "?", as the activity log writes it.
  std::string offsetText();
  // False only when a strip map exists and leaves track n out.
  bool mayHaveStrip(int n) const;

  std::optional<std::vector<int>> stripMap;
  bool stripFill = false;
  std::optional<int> lastOffset;
  std::optional<ExpectedOffset> expectedOffset;

 private:
  // What the strips show now, for a fit against the project.
  FitContext fitContext() const;
  StripHost& host_;
  mutable std::optional<std::array<std::uint8_t, 56>> namesLine_;  // the LCD's upper line when last read
  mutable StripNames names_;
  mutable FoldCache folds_;
};

}  // namespace kestrova
