#include "server/web_page.h"

#include "server/web_assets.h"

#include <algorithm>

namespace kestrova::web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every comma-separated item, trimmed.
template <class F>
void forEachItem(std::string_view list, F each) {
  while (true) {
    const std::size_t comma = list.find(',');
    each(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool browserNavigation(const http::RequestHead& head) {
  if (!head.accept || lowerText(*head.accept).find("text/html") == std::string::npos) return false;
  if (head.fetchMode) return lowerText(*head.fetchMode) == "navigate";
  // Browsers send the Sec-Fetch headers only to secure origins, which a plain http:// address on the local network
  // is not; there a navigation still says Upgrade-Insecure-Requests.
  return head.upgradeInsecure.has_value();
}

// Header lines every reply of the page carries.
std::string commonHeaders() {
  std::string lines;
  lines += "Content-Security-Policy: ";
  lines += kSecurityPolicy;
  lines += "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
  return lines;
}

PageReply redirect(std::string_view status, std::string_view location) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nLocation: ";
  head += location;
  head += "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n";
  head += commonHeaders();
  head += "Connection: keep-alive\r\n\r\n";
  return {std::move(head), {}};
}

PageReply notFound(bool bodyWanted) {
  static constexpr std::string_view body = "Not found\n";
  std::string head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\nCache-Control: no-store\r\n";
  head += commonHeaders();
  head += "Connection: keep-alive\r\n\r\n";
  return {std::move(head), bodyWanted ? body : std::string_view()};
}

PageReply file(const Asset& asset, const http::RequestHead& head, bool bodyWanted) {
  // Revalidated on every load: the page changes with the program, and a 304 costs a few bytes.
  std::string lines = "Cache-Control: no-cache\r\nETag: ";
  lines += asset.etag;
  lines += "\r\nVary: Accept-Encoding\r\n";
  lines += commonHeaders();
  if (head.ifNoneMatch && matchesTag(*head.ifNoneMatch, asset.etag)) {
    return {"HTTP/1.1 304 Not Modified\r\n" + lines + "Connection: keep-alive\r\n\r\n", {}};
  }
  const bool zipped = head.encodings && acceptsGzip(*head.encodings);
  const std::string_view body = zipped ? asset.gzip : asset.body;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: ";
  reply += asset.type;
  reply += "\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\n";
  if (zipped) reply += "Content-Encoding: gzip\r\n";
  reply += lines;
  reply += "Connection: keep-alive\r\n\r\n";
  return {std::move(reply), bodyWanted ? body : std::string_view()};
}

}  // namespace

const Asset* findAsset(std::string_view name) {
  for (const Asset& asset : assets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

bool acceptsGzip(std::string_view encodings) {
  bool yes = false;
  forEachItem(encodings, [&](std::string_view item) {
    const std::size_t semicolon = item.find(';');
    const std::string coding = lowerText(trim(item.substr(0, semicolon)));
    if (coding != "gzip" && coding != "x-gzip") return;
    bool refused = false;
    if (semicolon != std::string_view::npos) {
      std::string parameter = lowerText(trim(item.substr(semicolon + 1)));
      parameter.erase(std::remove(parameter.begin(), parameter.end(), ' '), parameter.end());
      // q=0, q=0.0, q=0.00...: refused.
      if (parameter.starts_with("q=0") && parameter.find_first_not_of("0.", 2) == std::string::npos) {
        refused = true;
      }
    }
    yes = !refused;
  });
  return yes;
}

bool matchesTag(std::string_view ifNoneMatch, std::string_view etag) {
  bool found = false;
  forEachItem(ifNoneMatch, [&](std::string_view item) {
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) found = true;
  });
  return found;
}

std::optional<PageReply> pageReply(const http::RequestHead& head) {
  const bool get = head.method == "GET";
  if (!get && head.method != "HEAD") return std::nullopt;
  std::string_view path = head.target;
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") {
    if (!browserNavigation(head)) return std::nullopt;
    return redirect("302 Found", kPrefix);
  }
  if (path == "/app") return redirect("301 Moved Permanently", kPrefix);
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  const Asset* asset = findAsset(name);
  if (!asset) return notFound(get);
  return file(*asset, head, get);
}

}  // namespace kestrova::web
