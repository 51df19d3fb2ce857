#pragma once
// The watch link's HTTP framing, kept as small pure functions so the byte rules can be tested and fuzzed
// without sockets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::http {

// Bytes asked for per read, and how large an unfinished head may grow before the connection is dropped.
inline constexpr std::size_t kReadSize = 16384;
inline constexpr std::size_t kHeadLimit = 65536;
inline constexpr std::uint16_t kDefaultPort = 47833;

struct RequestHead {
  std::string method;
  std::string target = "/";
  std::optional<std::string> key;    // the first x-kestrova-key header, trimmed
  std::optional<std::string> agent;  // the first user-agent header, trimmed
  // What a browser says about where a request comes from (first of each, trimmed).
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> fetchSite;  // Sec-Fetch-Site
  // What the browser page's files are served by.
  std::optional<std::string> fetchMode;        // Sec-Fetch-Mode
  std::optional<std::string> accept;           // Accept
  std::optional<std::string> encodings;        // Accept-Encoding
  std::optional<std::string> ifNoneMatch;      // If-None-Match
  std::optional<std::string> upgradeInsecure;  // Upgrade-Insecure-Requests: sent with every navigation
  // The body that follows the head: its length from Content-Length (0 without one; kHeadLimit + 1 stands for
  // anything longer), or unknown when the head says chunked or gives lengths that are no number or disagree.
  std::size_t bodyLength = 0;
  bool bodyLengthUnknown = false;
};

// Position of the first CR LF CR LF in `buffer` at or after `from`, or npos.
std::size_t findHeadEnd(std::string_view buffer, std::size_t from = 0);

// Parses the bytes before the blank line. Never fails: missing pieces take their defaults.
RequestHead parseHead(std::string_view head);

// True when `key` is present and equal to `expected`. The bytes are compared in constant time.
bool keyMatches(const std::optional<std::string>& key, std::string_view expected);

// Whether a peer's numeric host text names this machine.
bool isLoopbackHost(std::string_view host);

// Whether a Host header value names this machine: "localhost" (or a name under it) or a numeric loopback address,
// IPv6 in brackets, with or without a port.
bool isLoopbackAuthority(std::string_view authority);

// Whether a request from a loopback peer was made by this machine's own programs rather than by a web page in a
// browser here: a loopback Host, no Origin other than this server's own (`localPort`), and no Sec-Fetch-Site that
// says another site asked.
bool cameFromThisMachine(const RequestHead& head, std::uint16_t localPort);

// The status line and headers of a plain JSON reply with `length` body bytes.
std::string replyHead(bool authorized, std::size_t length);
// The same with another status ("429 Too Many Requests") and further header lines, each ending in CR LF.
std::string jsonHead(std::string_view status, std::size_t length, std::string_view extraHeaders = {});
inline constexpr std::string_view kRefusalBody = R"({"pair":true})";
// A key came before the key store answered: it cannot be checked yet.
inline constexpr std::string_view kKeyNotReadyBody =
    R"({"error":"Kestrova Link cannot check keys yet: it is waiting for the keyring to open. Try again shortly."})";

// The listening port from the KESTROVA_PORT text (null when unset).
std::uint16_t listeningPort(const char* environmentValue);

}  // namespace kestrova::http
