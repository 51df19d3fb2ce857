#pragma once
// kestrova-link --devices, --forget NAME and --new-key: who may use this computer's watch link, and taking access
// back. A running Kestrova Link is asked over loopback, so that a change holds at once; without one, the key
// store is changed directly. Keys are never printed.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace kestrova {

struct AccessCommand {
  enum class Kind { devices, forget, newKey };
  Kind kind = Kind::devices;
  std::string name;        // the browser to forget
  bool confirmed = false;  // --yes: no question before a new key
};

// The warning shown before the shared key is replaced.
inline constexpr const char* kNewKeyWarning =
    "A new key replaces the one the watch uses: the watch, and the relay with it, stop working until the watch\n"
    "pairs again. Paired browsers keep their own keys.";

// Runs the command against the program listening on `port` of this machine, or on the key store when none listens.
// Returns the exit status.
int runAccessCommand(const AccessCommand& command, std::uint16_t port, std::istream& in, std::ostream& out,
                     std::ostream& err);

}  // namespace kestrova
