#pragma once
// The browser page's files, built into the programs from web/ (see cmake/embed_web.cmake): the computer's server
// and the relay service serve the same page.

#include <span>
#include <string>
#include <string_view>

namespace kestrova::web {

struct Asset {
  std::string_view name;  // "app.js"
  std::string_view type;  // the Content-Type
  std::string_view body;
  std::string_view gzip;  // the same, compressed
  std::string_view etag;  // quoted, as sent
};

std::span<const Asset> assets();
// Nothing when no file has that name.
const Asset* findAsset(std::string_view name);

// ASCII text in lower case, for header values that are matched without regard to case.
std::string lowerText(std::string_view text);
// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool acceptsGzip(std::string_view encodings);
// Whether an If-None-Match value names `etag` (or is "*").
bool matchesTag(std::string_view ifNoneMatch, std::string_view etag);

// The page's content security policy: its own origin only, and never inside another site's frame.
inline constexpr std::string_view kSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";

}  // namespace kestrova::web
