#pragma once
// Command-line options of kestrova-link.

#include "shell/access_commands.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct Options {
  bool help = false;
  bool version = false;
  bool demo = false;                    // run against the built-in DAW stand-in instead of a real DAW
  std::optional<std::string> midi;      // "jack", "alsa" or "none"; otherwise chosen automatically
  bool noGui = false;                   // no status icon or windows, even with a display
  bool login = false;                   // started by the login item
  bool welcome = false;                 // show the onboarding window whatever else says
  bool qr = false;                      // print a QR code of the browser page's address with the key
  std::optional<AccessCommand> access;  // --devices, --forget NAME, --new-key: run that and exit
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string helpText();

}  // namespace kestrova
