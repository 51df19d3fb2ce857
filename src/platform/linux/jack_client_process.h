#pragma once
// Which process a JACK client is. JACK2's library does not answer jack_get_client_pid, but every client listens
// for the server's notifications on a Unix socket named after it ("jack_<client>_<uid>_0" in the server's folder),
// and only the client's own process holds that socket. The name carries no server name, so among several holders
// the one mapping our server's semaphores (JACK_DEFAULT_SERVER, else "default") is taken.

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The process among `candidates` that holds the notification socket of `client`, if one does.
std::optional<long> jackClientProcess(const std::string& client, const std::vector<long>& candidates,
                                      const std::string& procRoot = "/proc");

}  // namespace kestrova
