#pragma once
// The relay's addresses: the configured base, the WebSocket address of this computer's channel, and the pieces a
// connection needs. The key travels in these addresses, so a base that would carry it unencrypted over a network
// is refused.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct RelayBase {
  // "https://host[:port][/path]" (or "http://" for this computer) without a trailing slash; empty when the relay
  // is off or refused.
  std::string base;
  // Non-empty when a base was configured but cannot be used: one line for a person, without the key.
  std::string refusal;

  // Reads a configured base (KESTROVA_RELAY). Empty text: off.
  static RelayBase parse(std::string_view configured);
};

// base + "/m/" + key + "/connect?tz=" + the zone, with the scheme https turned into wss (http into ws).
std::string webSocketUrl(std::string_view base, std::string_view key, std::string_view timeZone);

// Percent-encodes everything outside the characters a URL query allows as they are.
std::string encodeQueryValue(std::string_view text);

// Whether a host names this computer without asking a resolver: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// What a connection to an http(s) or ws(s) URL needs.
struct RelayEndpoint {
  bool tls = false;
  std::string host;  // name or address, without IPv6 brackets
  bool hostIsAddress = false;
  std::string port;        // always set: explicit, or 443 / 80
  std::string hostHeader;  // host, with brackets and port as written in the URL
  std::string target;      // path and query; "/" when the URL has no path
};
std::optional<RelayEndpoint> relayEndpoint(std::string_view url);

}  // namespace kestrova
