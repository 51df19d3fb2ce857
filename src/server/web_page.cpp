/*
 * Decides whether a request belongs to the browser page and, if so, builds the complete response
 * head and picks the body. pageReply sorts by method and path, then hands over to a redirect, a
 * 404 or a file; nullopt leaves the request to the caller. Bodies are views of static bytes, and a
 * HEAD request gets the head of the matching GET with an empty body.
 */
#include "server/web_page.h"

#include "common/web_assets.h"

#include <algorithm>

namespace kestrova::web {

namespace {

bool browserNavigation(const http::RequestHead& head) {
  if (!head.accept || lowerText(*head.accept).find("text/html") == std::string::npos) return false;
  if (head.fetchMode) return lowerText(*head.fetchMode) == "navigate";
  // Browsers send the Sec-Fetch headers only to secure origins, which a plain http:// address on the local network
  // is not; there a navigation still says Upgrade-Insecure-Requests.
  return head.upgradeInsecure.has_value();
}

// Header lines every reply of the page carries.
std::string commonHeaders() {
  // Starts with a header name and ends with CRLF, so it fits where a new line begins; the caller
  // still adds the blank line that ends the head.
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
  // Without an explicit zero length, a client on this kept-open connection would wait for a body.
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
  // The size in the chosen encoding, stated for HEAD too, where the body itself is left out.
  reply += std::to_string(body.size());
  reply += "\r\n";
  if (zipped) reply += "Content-Encoding: gzip\r\n";
  reply += lines;
  reply += "Connection: keep-alive\r\n\r\n";
  return {std::move(reply), bodyWanted ? body : std::string_view()};
}

}  // namespace

std::optional<PageReply> pageReply(const http::RequestHead& head) {
  const bool get = head.method == "GET";
  if (!get && head.method != "HEAD") return std::nullopt;
  std::string_view path = head.target;
  // Query and fragment are cut off: "/app/app.js?v=2" becomes "/app/app.js", which gives the name
  // "app.js" below.
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") {
    if (!browserNavigation(head)) return std::nullopt;
    return redirect("302 Found", kPrefix);
  }
  // Lacks the slash that kPrefix ends in, so the prefix test below would pass it by.
  if (path == "/app") return redirect("301 Moved Permanently", kPrefix);
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  const Asset* asset = findAsset(name);
  if (!asset) return notFound(get);
  return file(*asset, head, get);
}

}  // namespace kestrova::web
