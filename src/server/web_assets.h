#pragma once
// The browser page's files, built into the program from web/ (see cmake/embed_web.cmake).

#include <span>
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

}  // namespace kestrova::web
