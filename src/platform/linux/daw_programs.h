#pragma once
// Which DAW a Linux program is, from the names the system gives it: a process's command name, the path it was
// started from, a MIDI client's name, or the names of its MIDI ports. Linux programs carry no bundle identifier;
// a DAW found here is reported under its own application ID, as the controller knows it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// A process: its command name (/proc/PID/comm) and the first word of its command line.
std::optional<std::string> dawOfProcess(std::string_view comm, std::string_view argv0);

// A MIDI client connected to our endpoints: its name, and the ports of it that are connected to ours.
std::optional<std::string> dawOfMidiClient(std::string_view client, const std::vector<std::string>& ports);

}  // namespace kestrova
