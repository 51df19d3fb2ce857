#pragma once
// The command routes, read apart from carrying them out: a target becomes at most one controller operation.

#include "server/request_target.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova {

class Controller;

namespace command {
struct Run {
  std::string name;
  bool operator==(const Run&) const = default;
};
struct Jog {
  std::int64_t bars = 0;
  bool operator==(const Jog&) const = default;
};
struct Locate {
  std::int64_t bar = 0;
  bool operator==(const Locate&) const = default;
};
struct Track {
  int n = 0;
  std::string action;
  std::optional<bool> on;
  bool operator==(const Track&) const = default;
};
struct View {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool operator==(const View&) const = default;
};
struct FaderToUnity {
  bool operator==(const FaderToUnity&) const = default;
};
struct FaderBy {
  double fraction = 0;
  bool operator==(const FaderBy&) const = default;
};
struct PanToCentre {
  bool operator==(const PanToCentre&) const = default;
};
struct PanBy {
  std::int64_t detents = 0;
  bool operator==(const PanBy&) const = default;
};
struct Automation {
  std::string mode;
  bool operator==(const Automation&) const = default;
};
struct Tempo {
  std::int64_t steps = 0;
  bool operator==(const Tempo&) const = default;
};
struct Raw {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};
}  // namespace command

using Command = std::variant<command::Run, command::Jog, command::Locate, command::Track, command::View,
                             command::FaderToUnity, command::FaderBy, command::PanToCentre, command::PanBy,
                             command::Automation, command::Tempo, command::Raw>;

// The operation a POST to `target.path` asks for, or nothing when the path is no command or a parameter it
// needs is missing or invalid.
std::optional<Command> commandFor(const RequestTarget& target);

void perform(Controller& controller, const Command& command);

}  // namespace kestrova
