#pragma once
// Tracks from the surface, for a DAW that no reader serves: the channels a strip walk passed, in the DAW's order
// and named as the LCD shows them, with what the strip lights say of each one the last time it was on a strip.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reader/project.h"
#include "strips/fit.h"

namespace kestrova {

// The channel names of a walk's pages, in surface order. The last Bank Right may have moved by fewer than eight, so
// a full last page can repeat the end of the one before: the longest such run of names is dropped. A last page
// with blank strips (past the last channel) repeats nothing; blank strips are left out.
// `overlap` gives how many names the last page repeats when the walk has counted it.
std::vector<std::string> surfaceChannelNames(const std::vector<StripNames>& pages,
                                             std::optional<std::size_t> overlap = std::nullopt);
// Whether the names alone cannot tell how far the last move went: a full last page that could repeat the end of
// the one before while names recur among the two (channels named alike).
bool lastMoveInDoubt(const std::vector<StripNames>& pages);

// A project whose tracks are `names`, numbered from 1. A track at the same place under the same name keeps what the
// lights told of it; everything else of `old` stays.
Project projectFromSurface(const Project& old, const std::vector<std::string>& names);

// `p` with the lights of the eight strips applied to the tracks on them: `onStrips[i]` is the number of the track on
// strip i (0 for none). Select is one track at a time: a lit Select light unselects every other track.
Project withStripLights(Project p, const std::array<int, 8>& onStrips, std::span<const std::uint8_t, 128> lights);

}  // namespace kestrova
