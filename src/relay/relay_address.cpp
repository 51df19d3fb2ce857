/*
 * Decides whether a configured relay address may be used and turns it into the addresses and
 * connection pieces built on it. RelayBase::parse yields a base, a refusal, or neither when the
 * relay is off; plain http passes only for a loopback host, because the key becomes part of the
 * path. webSocketUrl then appends the channel path to that base, and relayEndpoint splits a
 * finished URL into host, port and target. The functions share no state, and failures come back as
 * values.
 */
#include "relay/relay_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace kestrova {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so each byte goes in as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// IP addresses are rebuilt from their parsed form, which drops the brackets of an IPv6 literal:
// "[::1]" gives "::1".
std::string hostOf(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().to_string();
    default:
      return url.host();
  }
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string name = lower(host);
  if (name == "localhost" || name == "localhost.") return true;
  if (auto v4 = boost::urls::parse_ipv4_address(name)) return (v4->to_uint() >> 24) == 127;
  std::string_view bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto v6 = boost::urls::parse_ipv6_address(bare)) {
    if (v6->is_loopback()) return true;
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
  }
  return false;
}

RelayBase RelayBase::parse(std::string_view configured) {
  RelayBase result;
  std::string text(configured);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  if (text.empty()) return result;
  while (text.size() > 1 && text.back() == '/') text.pop_back();

  auto parsed = boost::urls::parse_absolute_uri(text);
  // Text can parse and still have no host: "relay.example:8080" reads as a scheme and a path.
  if (!parsed || parsed->host().empty()) {
    result.refusal = "the relay address \"" + std::string(configured) + "\" is not a web address";
    return result;
  }
  const boost::urls::url_view& url = *parsed;
  // Later paths are appended to the base as plain text; after "?x=1" they would land in the query.
  if (url.has_query() || url.has_fragment() || url.has_userinfo()) {
    result.refusal = "the relay address may hold no user, query or fragment";
    return result;
  }
  const std::string scheme = lower(url.scheme());
  if (scheme == "http") {
    // Over plain http the key would cross the network readable by anyone on the way.
    if (!isLoopbackHost(hostOf(url))) {
      result.refusal = "the relay address " + text + " is not encrypted; use https:// (http:// only for this computer)";
      return result;
    }
  } else if (scheme != "https") {
    result.refusal = "the relay address " + text + " must begin with https://";
    return result;
  }
  // The scheme keeps its configured letter case, so later readers must lower it before comparing.
  result.base = text;
  return result;
}

std::string encodeQueryValue(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string webSocketUrl(std::string_view base, std::string_view key, std::string_view timeZone) {
  std::string url(base);
  const std::string scheme = lower(url.substr(0, url.find(':')));
  if (scheme == "https") {
    url.replace(0, 5, "wss");
  } else if (scheme == "http") {
    url.replace(0, 4, "ws");
  }
  return url + "/m/" + std::string(key) + "/connect?tz=" + encodeQueryValue(timeZone);
}

std::optional<RelayEndpoint> relayEndpoint(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = lower(url.scheme());
  RelayEndpoint endpoint;
  if (scheme == "https" || scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return std::nullopt;
  }
  endpoint.host = hostOf(url);
  endpoint.hostIsAddress =
      url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  endpoint.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (endpoint.tls ? "443" : "80");
  endpoint.hostHeader = std::string(url.encoded_host_and_port());
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  return endpoint;
}

}  // namespace kestrova
