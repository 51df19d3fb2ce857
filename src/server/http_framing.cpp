#include "server/http_framing.h"

#include "common/text.h"

#include <openssl/crypto.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace kestrova::http {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimAscii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// One header line. A line that is not all ASCII is cut into grapheme clusters once, not once per header name
// tried against it.
struct HeaderLine {
  std::string_view text;
  bool ascii;
  std::vector<std::string> clusters;
};

// When the lower-cased line begins with `prefix` (lower-case ASCII ending in ':'), the rest of the line after
// as many characters as the prefix has, trimmed. Characters are grapheme clusters, as a person reads them; the
// common all-ASCII line takes the byte path.
std::optional<std::string> headerValue(const HeaderLine& line, std::string_view prefix) {
  if (line.ascii) {
    if (line.text.size() < prefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (asciiLower(line.text[i]) != prefix[i]) return std::nullopt;
    }
    return std::string(trimAscii(line.text.substr(prefix.size())));
  }
  const std::vector<std::string>& clusters = line.clusters;
  if (clusters.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerCase(clusters[i]) != std::string_view(&prefix[i], 1)) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = prefix.size(); i < clusters.size(); ++i) rest += clusters[i];
  return trimSpace(rest);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Content-Length value, saturated just past the head limit; nothing when it is no decimal number.
std::optional<std::size_t> lengthValue(std::string_view text) {
  if (text.empty() || !allDigits(text)) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kHeadLimit) return kHeadLimit + 1;
  }
  return value;
}

// Splits "host[:port]" or "[v6][:port]" into the host and the port text (without the colon; empty when absent).
// Nothing when the port is no number.
std::optional<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.size() > 5 || !allDigits(port)) return std::nullopt;
  return std::pair{host, port};
}

bool isOwnOrigin(std::string_view origin, std::uint16_t localPort) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || lowerAscii(origin.substr(0, scheme.size())) != scheme) return false;
  const std::string_view authority = origin.substr(scheme.size());
  if (!isLoopbackAuthority(authority)) return false;
  const auto parts = splitAuthority(authority);
  const std::size_t port = parts->second.empty() ? 80 : *lengthValue(parts->second);
  return port == localPort;
}

}  // namespace

std::size_t findHeadEnd(std::string_view buffer, std::size_t from) {
  if (from >= buffer.size()) return std::string_view::npos;
  return buffer.find(kBlankLine, from);
}

RequestHead parseHead(std::string_view raw) {
  // Invalid UTF-8 is repaired first so that everything handed on is valid text.
  std::string repaired;
  std::string_view head = raw;
  const bool allAscii = isAscii(raw);
  if (!allAscii) {
    repaired = utf8Sanitize(raw);
    head = repaired;
  }

  RequestHead result;
  std::optional<std::size_t> declaredLength;
  bool first = true;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;

    if (first) {
      first = false;
      int piece = 0;
      std::size_t at = 0;
      while (at < line.size() && piece < 2) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        std::size_t stop = line.find(' ', at);
        if (stop == std::string_view::npos) stop = line.size();
        (piece == 0 ? result.method : result.target) = std::string(line.substr(at, stop - at));
        ++piece;
        at = stop;
      }
      continue;
    }
    const bool ascii = allAscii || isAscii(line);
    const HeaderLine header{line, ascii, ascii ? std::vector<std::string>{} : graphemes(line)};
    if (!result.key) result.key = headerValue(header, "x-kestrova-key:");
    if (!result.agent) result.agent = headerValue(header, "user-agent:");
    if (!result.host) result.host = headerValue(header, "host:");
    if (!result.origin) result.origin = headerValue(header, "origin:");
    if (!result.fetchSite) result.fetchSite = headerValue(header, "sec-fetch-site:");
    if (!result.fetchMode) result.fetchMode = headerValue(header, "sec-fetch-mode:");
    if (!result.accept) result.accept = headerValue(header, "accept:");
    if (!result.encodings) result.encodings = headerValue(header, "accept-encoding:");
    if (!result.ifNoneMatch) result.ifNoneMatch = headerValue(header, "if-none-match:");
    if (!result.upgradeInsecure) result.upgradeInsecure = headerValue(header, "upgrade-insecure-requests:");
    if (auto length = headerValue(header, "content-length:")) {
      const auto value = lengthValue(*length);
      if (!value || (declaredLength && *declaredLength != *value)) result.bodyLengthUnknown = true;
      if (value) declaredLength = value;
    }
    if (headerValue(header, "transfer-encoding:")) result.bodyLengthUnknown = true;
  }
  if (declaredLength) result.bodyLength = *declaredLength;
  return result;
}

bool keyMatches(const std::optional<std::string>& key, std::string_view expected) {
  // The key's length is no secret (it is always 43 characters); its bytes are.
  if (!key || expected.empty() || key->size() != expected.size()) return false;
  return CRYPTO_memcmp(key->data(), expected.data(), expected.size()) == 0;
}

bool isLoopbackHost(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

bool isLoopbackAuthority(std::string_view authority) {
  const auto parts = splitAuthority(authority);
  if (!parts || parts->first.empty()) return false;
  const std::string host = lowerAscii(parts->first);
  boost::system::error_code error;
  if (authority.starts_with('[')) {
    const auto v6 = boost::asio::ip::make_address_v6(host, error);
    if (error) return false;
    return v6.is_loopback() ||
           (v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // Browsers resolve these names to loopback themselves; no DNS answer can point them elsewhere.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const auto v4 = boost::asio::ip::make_address_v4(host, error);
  return !error && v4.is_loopback();
}

bool cameFromThisMachine(const RequestHead& head, std::uint16_t localPort) {
  // A page that a DNS answer pointed at this machine still names its own host.
  if (!head.host || !isLoopbackAuthority(*head.host)) return false;
  if (head.origin && !isOwnOrigin(*head.origin, localPort)) return false;
  if (head.fetchSite) {
    const std::string site = lowerAscii(*head.fetchSite);
    if (site == "cross-site" || site == "same-site") return false;
  }
  return true;
}

std::string replyHead(bool authorized, std::size_t length) {
  return jsonHead(authorized ? "200 OK" : "401 Unauthorized", length);
}

std::string jsonHead(std::string_view status, std::size_t length, std::string_view extraHeaders) {
  std::string head;
  head.reserve(100 + extraHeaders.size());
  head += "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: application/json\r\nContent-Length: ";
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length);
  head.append(digits, written.ptr);
  // Every JSON reply holds state or a key: no cache may keep it, and no browser may read it as anything else.
  head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  head += extraHeaders;
  head += "Connection: keep-alive\r\n\r\n";
  return head;
}

std::uint16_t listeningPort(const char* environmentValue) {
  if (!environmentValue) return kDefaultPort;
  std::string_view text(environmentValue);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultPort;
  }
  unsigned long long value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(value);
}

}  // namespace kestrova::http
