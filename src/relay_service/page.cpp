/*
 * Answers requests for the browser page from files looked up by name, and leaves other paths to
 * the caller by returning nothing. A request passes the path test, the method test, the redirect,
 * the lookup and the cache check in that order, and only then gets a body.
 */
#include "relay_service/page.h"

#include "common/web_assets.h"

namespace kestrova::relay_service {

namespace {

constexpr std::string_view kPrefix = "/app/";

// The headers the computer's server sends with the page: its own origin only, no sniffing, no referrer.
void pageHeaders(WatchReply& reply) {
  reply.headers.emplace_back("Content-Security-Policy", std::string(web::kSecurityPolicy));
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

std::optional<WatchReply> pageReply(const Request& request) {
  std::string_view path = request.target;
  // Without a query the search gives npos, and substr then keeps the whole target.
  path = path.substr(0, path.find_first_of("?#"));
  // The slash in the prefix matters: "/apple" is not the page.
  if (path != "/app" && !path.starts_with(kPrefix)) return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") return errorReply(405, "method not allowed");
  WatchReply reply;
  pageHeaders(reply);
  // Relative links in the page resolve below /app/ only when the address ends in the slash.
  if (path == "/app") {
    reply.status = 301;
    reply.headers.emplace_back("Location", std::string(kPrefix));
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
  }
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  const web::Asset* asset = web::findAsset(name);
  if (!asset) {
    reply.status = 404;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "Not found\n";
    return reply;
  }
  // Revalidated on every load: the page changes with the service, and a 304 costs a few bytes.
  reply.cacheControl = "no-cache";
  // Set before the tag comparison, so the 304 carries both headers as well.
  reply.headers.emplace_back("ETag", std::string(asset->etag));
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (!request.ifNoneMatch.empty() && web::matchesTag(request.ifNoneMatch, asset->etag)) {
    reply.status = 304;
    reply.contentType.clear();
    return reply;
  }
  reply.contentType = std::string(asset->type);
  const bool zipped = !request.acceptEncoding.empty() && web::acceptsGzip(request.acceptEncoding);
  if (zipped) reply.headers.emplace_back("Content-Encoding", "gzip");
  reply.body = std::string(zipped ? asset->gzip : asset->body);
  return reply;
}

}  // namespace kestrova::relay_service
