/*
 * Splits a command request into two steps joined by the Command variant. The first looks up the
 * route, reads its parameters and builds a value without touching the controller. The second takes
 * that value and makes the one matching controller call. A request that lacks a usable parameter
 * therefore ends before the controller is involved.
 */
#include "server/route_commands.h"

#include "server/routes.h"

#include "controller/controller.h"
#include "surface/mcu.h"

#include <algorithm>
#include <limits>

namespace kestrova {

namespace {

// An absent parameter arrives as null and compares as false, so callers need no check of their
// own.
bool is(const std::string* value, std::string_view text) { return value && *value == text; }

std::optional<std::int64_t> integer(const RequestTarget& target, std::string_view name) {
  const std::string* value = target.param(name);
  return value ? parseInteger(*value) : std::nullopt;
}

// Track numbers beyond int name no track; clamping keeps them from wrapping onto a real one.
int clampToInt(std::int64_t value) {
  // For example, 4294967297 becomes 2147483647, where a plain cast would give track 1.
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Inherits every lambda's call operator into one overload set, from which std::visit picks by the
// alternative's type. A Command alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Within a case, break means a needed parameter was missing or malformed and leads to the empty
// result at the end.
std::optional<Command> commandFor(const RequestTarget& target) {
  const auto route = routeFor(target.path);
  if (!route) return std::nullopt;
  switch (*route) {
    case Route::run:
      if (const std::string* c = target.param("c")) return command::Run{*c};
      break;
    case Route::jog:
      if (const auto d = integer(target, "d")) return command::Jog{*d};
      break;
    case Route::locate:
      if (const auto bar = integer(target, "bar")) return command::Locate{*bar};
      break;
    case Route::track: {
      const auto n = integer(target, "n");
      const std::string* action = target.param("a");
      if (n && action) {
        std::optional<bool> on;
        // Three outcomes: no "on" leaves the optional empty, "1" gives true, and any other text,
        // even an empty one, gives false.
        if (const std::string* text = target.param("on")) on = *text == "1";
        return command::Track{clampToInt(*n), *action, on};
      }
      break;
    }
    case Route::view: {
      const auto first = integer(target, "first");
      const auto last = integer(target, "last");
      if (first && last) return command::View{*first, *last};
      break;
    }
    case Route::fader:
      // Unity is tested first, so it wins when "d" is sent as well. Any value other than "1" falls
      // through to "d".
      if (is(target.param("unity"), "1")) return command::FaderToUnity{};
      if (const std::string* d = target.param("d")) {
        if (const auto by = parseReal(*d)) return command::FaderBy{*by};
      }
      break;
    case Route::pan:
      if (is(target.param("centre"), "1")) return command::PanToCentre{};
      if (const auto d = integer(target, "d")) return command::PanBy{*d};
      break;
    case Route::automation:
      if (const std::string* m = target.param("m")) return command::Automation{*m};
      break;
    case Route::tempo:
      if (const auto d = integer(target, "d")) return command::Tempo{*d};
      break;
    case Route::raw: {
      const std::string* hex = target.param("hex");
      // A missing "hex" still yields a command, with no bytes in it, unlike the other routes that
      // need a parameter.
      return command::Raw{parseHexBytes(hex ? std::string_view(*hex) : std::string_view())};
    }
    // Known routes that are not commands. With no default label, a compiler can warn when a new
    // Route is left out of this switch.
    case Route::state:
    case Route::project:
    case Route::debug:
    case Route::pairask:
      break;
  }
  return std::nullopt;
}

void perform(Controller& controller, const Command& command) {
  std::visit(Overloaded{
                 [&](const command::Run& c) { controller.run(c.name); },
                 [&](const command::Jog& c) { controller.jog(c.bars); },
                 [&](const command::Locate& c) { controller.locate(c.bar); },
                 [&](const command::Track& c) { controller.track(c.n, c.action, c.on); },
                 [&](const command::View& c) { controller.view(c.first, c.last); },
                 [&](const command::FaderToUnity&) { controller.faderToUnity(); },
                 [&](const command::FaderBy& c) { controller.faderBy(c.fraction); },
                 [&](const command::PanToCentre&) { controller.panToCentre(); },
                 [&](const command::PanBy& c) { controller.panBy(c.detents); },
                 [&](const command::Automation& c) { controller.automation(c.mode); },
                 [&](const command::Tempo& c) { controller.tempoBy(c.steps); },
                 [&](const command::Raw& c) { controller.mcu.sendRaw(c.bytes); },
             },
             command);
}

}  // namespace kestrova
