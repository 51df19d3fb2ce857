#pragma once
// A demo tried out beside an installed copy: that copy holds the watch port, so the demo takes a free one.

#include <cstdint>
#include <string>

namespace kestrova {

class Server;

// Listens on `port`; when that fails, on any free port. Returns the line that tells a person where the demo is
// then, or empty when `port` was free. When no port at all can be had, the server's own notice says so.
std::string listenForDemo(Server& server, std::uint16_t port);

}  // namespace kestrova
