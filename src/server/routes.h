#pragma once
// The paths the router knows. One table: the router and the commands find their route here, and the API
// reference is checked against it.

#include <array>
#include <optional>
#include <string_view>

namespace kestrova {

enum class Route { state, project, debug, pairask, run, jog, locate, track, view, fader, pan, automation, tempo, raw };

struct RouteEntry {
  std::string_view path;
  Route route;
};

inline constexpr std::array<RouteEntry, 14> kRoutes{{
    {"/state", Route::state},
    {"/project", Route::project},
    {"/debug", Route::debug},
    {"/pairask", Route::pairask},
    {"/do", Route::run},
    {"/jog", Route::jog},
    {"/locate", Route::locate},
    {"/track", Route::track},
    {"/view", Route::view},
    {"/fader", Route::fader},
    {"/pan", Route::pan},
    {"/auto", Route::automation},
    {"/tempo", Route::tempo},
    {"/raw", Route::raw},
}};

// The level stream is the listener's, before the router: any target that begins with this.
inline constexpr std::string_view kLevelsPrefix = "/levels";

constexpr std::optional<Route> routeFor(std::string_view path) {
  for (const RouteEntry& entry : kRoutes) {
    if (entry.path == path) return entry.route;
  }
  return std::nullopt;
}

}  // namespace kestrova
