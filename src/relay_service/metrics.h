#pragma once
// Counters shown by GET /metrics. Never keyed by computer: the service keeps no per-key figures.

#include <cstdint>

namespace kestrova::relay_service {

struct Metrics {
  std::uint64_t requestsRelayed = 0;    // answered with the computer's reply
  std::uint64_t absent = 0;             // 503: no such computer connected (wrong keys and codes land here too)
  std::uint64_t timeouts = 0;           // 504: the computer never answered
  std::uint64_t busy = 0;               // 429: too many requests already waiting for one computer
  std::uint64_t unavailable = 0;        // 503: Redis was unreachable
  std::uint64_t rejected = 0;           // malformed or oversized requests, unknown routes
  std::uint64_t malformedMessages = 0;  // WebSocket messages from computers that were not replies or pings
  std::uint64_t codesIssued = 0;
  std::uint64_t pairings = 0;             // pairing questions passed to a computer
  std::uint64_t guessesRefused = 0;       // /pair refused because the client guessed too often
  std::uint64_t rateLimited = 0;          // /announce or /code refused because the address asked too often
  std::uint64_t connectionsRefused = 0;   // closed at once: too many from the address, or the node is full
  std::uint64_t connectionsEvicted = 0;   // idle anonymous connections closed to make room
  std::uint64_t connectionsTimedOut = 0;  // heads, handshakes, idle computers and stalled writes
  std::uint64_t redisFailures = 0;        // links to Redis refused, failed (TLS, password), stalled or lost
  std::uint64_t busRejected = 0;  // bus messages not sealed by a node of the cluster, altered, replayed or stale
};

}  // namespace kestrova::relay_service
