/*
 * Turns the command line into a ParsedOptions in one pass from left to right, and holds the help
 * text. Nothing is printed or carried out here: a failure is a message in `error`, which the
 * caller has to test first, because options set before the bad argument stay set. Where --devices,
 * --new-key and --forget meet, the last one replaces the earlier ones, and a repeated --midi keeps
 * its last value too.
 */
#include "shell/options.h"

namespace kestrova {

namespace {

bool validMidi(const std::string& value) { return value == "jack" || value == "alsa" || value == "none"; }

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  // Kept apart until the loop ends, because --yes may come before the command it confirms, when
  // there is none to mark yet: `--yes --new-key` and `--new-key --yes` give the same result.
  bool yes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after this, so `--help --bogus` still ends with an error.
      parsed.options.help = true;
    } else if (arg == "-V" || arg == "--version") {
      parsed.options.version = true;
    } else if (arg == "--demo") {
      parsed.options.demo = true;
    } else if (arg == "--no-gui") {
      parsed.options.noGui = true;
    } else if (arg == "--login") {
      parsed.options.login = true;
    } else if (arg == "--welcome") {
      parsed.options.welcome = true;
    } else if (arg == "--qr") {
      parsed.options.qr = true;
    } else if (arg == "--devices") {
      parsed.options.access = AccessCommand{AccessCommand::Kind::devices, {}, false};
    } else if (arg == "--new-key") {
      parsed.options.access = AccessCommand{AccessCommand::Kind::newKey, {}, false};
    } else if (arg == "--yes") {
      yes = true;
    } else if (arg == "--forget" || arg.rfind("--forget=", 0) == 0) {
      std::string name;
      if (arg == "--forget") {
        // This test keeps the ++i below inside the list when the option is the last argument.
        if (i + 1 == args.size()) {
          parsed.error = "option --forget needs the name of a paired browser (see --devices)";
          return parsed;
        }
        // The next argument is taken as it stands, even with leading dashes: `--forget --yes`
        // names a browser "--yes" and confirms nothing.
        name = args[++i];
      } else {
        // `--forget=` is 9 characters long, so `--forget=Phone` gives "Phone".
        name = arg.substr(9);
      }
      parsed.options.access = AccessCommand{AccessCommand::Kind::forget, name, false};
    } else if (arg == "--midi" || arg.rfind("--midi=", 0) == 0) {
      std::string value;
      if (arg == "--midi") {
        if (i + 1 == args.size()) {
          parsed.error = "option --midi needs a value: jack, alsa or none";
          return parsed;
        }
        value = args[++i];
      } else {
        // `--midi=` is 7 characters long: `--midi=alsa` gives "alsa", and a bare `--midi=` gives
        // an empty value, which the check below turns down.
        value = arg.substr(7);
      }
      // Both spellings meet here, and the match is exact: "JACK" is refused.
      if (!validMidi(value)) {
        parsed.error = "unknown MIDI system '" + value + "' (use jack, alsa or none)";
        return parsed;
      }
      parsed.options.midi = value;
    } else {
      parsed.error = "unknown option '" + arg + "' (try --help)";
      return parsed;
    }
  }
  // Marks whichever command was kept last; without one, --yes is accepted and has no effect.
  if (parsed.options.access) parsed.options.access->confirmed = yes;
  return parsed;
}

std::string helpText() {
  // The raw string ends at the first closing parenthesis directly followed by a double quote, so
  // that pair must not occur in the text; either character alone needs no escape.
  return R"(Usage: kestrova-link [options]

Lets the Kestrova watch app drive a DAW. Kestrova Link poses to the DAW as a Mackie Control
surface on two virtual MIDI ports named "Kestrova" and serves the DAW's state to the watch
as JSON over HTTP on the local network. On a desktop it shows a status icon with a menu,
and a window that walks through setting up on first start.

Options:
  --demo          run against the built-in DAW stand-in: a 24-track song that plays,
                  records and answers the watch like a real DAW (no DAW or MIDI needed);
                  it opens nothing at login and runs beside an installed copy, on a
                  free port when 47833 is taken
  --midi=SYSTEM   MIDI system for the virtual ports: jack, alsa or none
                  (default: JACK when a JACK server runs, otherwise the ALSA sequencer)
  --no-gui        no status icon and no windows, even on a desktop; the pairing
                  question is then asked on the terminal (as without a display)
  --welcome       show the onboarding window at start in every case
  --qr            print a QR code that opens the browser remote on a phone of the
                  local network, already paired (it holds the key: show it to
                  nobody else); the remote is at http://ADDRESS:PORT/app/
  --devices       list the browsers paired with this computer (name, address,
                  when paired, when last seen); the watch is not listed: it
                  holds the shared key
  --forget NAME   take one browser's access back at once; it has to pair again
  --new-key       replace the shared key after a warning: the watch (and the
                  relay) stop working until the watch pairs again
  --yes           with --new-key: no question before the key is replaced
  --login         mark a start by the login item (used by the autostart entry:
                  no onboarding window, and nothing when already running)
  -h, --help      show this help and exit
  -V, --version   show the version and exit

Environment:
  KESTROVA_PORT       TCP port of the watch server (default 47833); when set, the
                      autostart entry is not written and no onboarding window opens
  KESTROVA_MIDI       same as --midi; the option wins
  KESTROVA_RELAY      base address of the internet relay (https://...; http:// only for
                      this computer); without it the relay is off
  KESTROVA_RELAY_LOG  when set, write one line per relayed request to standard error
  KESTROVA_RELAY_CA   PEM file of further certificate authorities to trust for the relay
  KESTROVA_ARDOUR_READER
                      0 to read Ardour's tracks from the surface instead of its session

In the DAW, add a Mackie Control surface and set its input and output to "Kestrova".
Stop with Ctrl-C.
)";
}

}  // namespace kestrova
