#pragma once
// Finding the running Ardour, the session it has open and its OSC port, from what the kernel shows of the
// process in /proc (the root is a parameter so tests can lay out a small one).
//
// The session, most certain first:
//  1. a file the process holds open inside a session folder (its audio files, while the session is loaded);
//  2. a session folder or ".ardour" file on its command line (how the editor is usually started);
//  3. Ardour's own list of recent sessions, in the process's own configuration folder: the entry with the
//     name Ardour reports over OSC, else the most recent one (Ardour puts a session first when it opens it).

#include <optional>
#include <string>
#include <vector>

namespace kestrova::ardour {

// Processes of the editor ("ardour-7.3.0", "ardour8", "hardour-...") and of the headless "luasession".
std::vector<long> ardourProcesses(const std::string& procRoot = "/proc");

// The ".ardour" file the process has open; `snapshot` is the snapshot name when known (it names the file).
std::optional<std::string> openSession(long pid, const std::optional<std::string>& snapshot,
                                       const std::string& procRoot = "/proc");

// Local UDP ports the process has bound, ascending.
std::vector<int> udpPorts(long pid, const std::string& procRoot = "/proc");

// The port of Ardour's OSC server: the first bound port from 3819 on (Ardour takes the next free one when 3819
// is busy), else 3819.
int oscPort(long pid, const std::string& procRoot = "/proc");

}  // namespace kestrova::ardour
