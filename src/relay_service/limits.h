#pragma once
// The service's limits. Each one that a client can run into is answered with a clear error.

#include <chrono>
#include <cstddef>

namespace kestrova::relay_service {

struct Limits {
  std::size_t maxHead = 8 * 1024;            // request line and headers
  std::size_t maxBody = 16 * 1024;           // the JSON of /code, /announce, /pair
  std::size_t maxMessage = 4 * 1024 * 1024;  // one WebSocket message; project documents of big sessions fit
  std::size_t maxOutstanding = 256;          // requests waiting for one computer on one node
  // Longer than the longest long poll (12 s) plus a slow computer.
  std::chrono::seconds replyTimeout{30};
  // The pairing question waits up to 60 s for the user.
  std::chrono::seconds pairTimeout{75};
  std::chrono::minutes codeLife{10};
  // The computer announces itself every 5 minutes; a few missed ones before it is forgotten.
  std::chrono::minutes announcementLife{16};
  // Wrong pairing codes allowed per client address within the window; then 429 until the window passes.
  int wrongCodes = 5;
  std::chrono::seconds wrongCodeWindow{60};
  // A quiet watch connection is closed after this; the computer pings every 25 s.
  std::chrono::seconds idleTimeout{90};
};

}  // namespace kestrova::relay_service
