#pragma once
// Finding the running Ardour, the session it has open and its OSC port, from what the kernel shows of the
// process in /proc (the root is a parameter so tests can lay out a small one).
//
// The session, only where it is certain:
//  1. a file the process holds open inside a session folder (its audio files, while the session is loaded);
//     with the snapshot name Ardour reports over OSC, that snapshot's file in the folder;
//  2. with the snapshot name only: a session folder or ".ardour" file on its command line that has it, else the
//     entry of that name in Ardour's own list of recent sessions, in the process's own configuration folder.
// Without a name and an open file nothing is guessed (the command line and the top of the recent list may
// name a session the process has since closed).

#include <optional>
#include <string>
#include <vector>

namespace kestrova::ardour {

// This user's processes of the editor ("ardour-7.3.0", "ardour8", "hardour-...") and of the headless
// "luasession".
std::vector<long> ardourProcesses(const std::string& procRoot = "/proc");

struct FoundSession {
  std::string file;
  std::string how;  // "an open file", "its command line", "Ardour's recent list"
  bool operator==(const FoundSession&) const = default;
};

// The ".ardour" file the process has open; `snapshot` is the snapshot name when known (it names the file).
std::optional<FoundSession> openSession(long pid, const std::optional<std::string>& snapshot,
                                        const std::string& procRoot = "/proc");

// Whether the process is still there and is this user's.
bool ownProcess(long pid, const std::string& procRoot = "/proc");

// Local UDP ports the process has bound, ascending.
std::vector<int> udpPorts(long pid, const std::string& procRoot = "/proc");

// The port of Ardour's OSC server: the first bound port from 3819 on (Ardour takes the next free one when 3819
// is busy). None while the process holds no such port (OSC off, or between two sessions): 3819 may then be
// another Ardour's.
std::optional<int> oscPort(long pid, const std::string& procRoot = "/proc");

}  // namespace kestrova::ardour
