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
  // Requests sent down the computers held by one node, for every entry node: each may bring a large reply.
  std::size_t maxInflight = 4096;
  // Longer than the longest long poll (12 s) plus a slow computer.
  std::chrono::seconds replyTimeout{30};
  // The pairing question waits up to 60 s for the user.
  std::chrono::seconds pairTimeout{75};
  std::chrono::minutes codeLife{10};
  // The computer announces itself every 5 minutes; a few missed ones before it is forgotten.
  std::chrono::minutes announcementLife{16};
  // Pairing guesses allowed per client address within the window; then 429 until the window passes. An IPv6
  // client is counted at its /64, /56 and /48 together, with these allowances: a /48 holds 65,536 /64s.
  int wrongCodes = 5;
  int wrongCodesPer56 = 10;
  int wrongCodesPer48 = 20;
  std::chrono::seconds wrongCodeWindow{60};
  // A code dies once this many wrong codes have been tried anywhere since it was made: whoever guesses from many
  // addresses has at most this many tries at it (out of 24^6).
  long long wrongCodesPerCode = 2000;
  // A quiet computer is closed after this; it pings every 25 s.
  std::chrono::seconds idleTimeout{90};

  // Connections. The total is lowered at start to what the open-file limit allows.
  std::size_t maxConnections = 100000;
  std::size_t maxPerAddress = 128;           // from one IPv4 address or one IPv6 /64
  std::size_t maxUnfinishedPerAddress = 32;  // of those, still in their TLS handshake, first head or upgrade
  // A TLS handshake, a request head and body, or the wait for the next request on a kept-alive connection.
  std::chrono::seconds headTimeout{15};
  // A peer that does not read what it is sent is dropped after this.
  std::chrono::seconds writeTimeout{30};

  // Memory. A computer's message may be maxMessage only while a request waits for its reply on that socket.
  std::size_t maxUnsolicited = 16 * 1024;
  std::size_t maxSendQueue = 1024 * 1024;  // bytes waiting to go down one WebSocket
  // The node's allowance for large messages (a computer's reply while it arrives, a large body until it has been
  // written or handed to Redis): 16 replies of maxMessage at once.
  std::size_t memoryBudget = 64 * 1024 * 1024;
  // /announce and /code per address within the window.
  int announcesPerWindow = 60;
  int codesPerWindow = 20;
  std::chrono::seconds rateWindow{600};
  std::size_t maxName = 256;                 // bytes of an announced name; longer ones are cut at a character boundary
  std::size_t maxZone = 64;                  // bytes of an announced time zone
  std::size_t maxCodes = 100000;             // live pairing codes on a node without Redis
  std::size_t maxAnnouncements = 100000;     // announcements kept on a node without Redis
  std::size_t maxTrackedAddresses = 100000;  // addresses whose rates or guesses are counted
  // A Redis command unanswered for this long means Redis is stalled: the link is dropped and made again, and
  // everything waiting on it gets a clear 503.
  std::chrono::seconds redisTimeout{3};
  // The subscription connection is pinged this long after its last answer: a silent link is noticed within
  // this plus redisTimeout (and the sweep's second).
  std::chrono::seconds redisPingInterval{10};
  // One reply or bus message from Redis while it arrives; the largest we send is a reply of maxMessage, sealed
  // and in base64 (a third larger).
  std::size_t maxRedisReply = 8 * 1024 * 1024;
  // One reply or message from a Redis Sentinel: an address or a line about a failover.
  std::size_t maxSentinelReply = 64 * 1024;
};

}  // namespace kestrova::relay_service
