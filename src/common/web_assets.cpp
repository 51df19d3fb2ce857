/*
 * Finds a page file by exact name and interprets two request header values, one for gzip and one
 * for cached tags. Both header checks pass a callback to forEachItem, which hands it trimmed views
 * into the caller's text.
 */
#include "common/web_assets.h"

#include <algorithm>
#include <string>

namespace kestrova::web {

std::string lowerText(std::string_view text) {
  std::string out(text);
  // Only A to Z change, whatever the locale; other bytes pass through.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

namespace {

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
    // Tested after the call, so the last item is handled too, and an empty list yields one empty
    // item.
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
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
      // Turns "q = 0.0" into "q=0.0", which is refused; "q=0.5" is accepted because the search
      // from index 2 finds the 5.
      parameter.erase(std::remove(parameter.begin(), parameter.end(), ' '), parameter.end());
      // q=0, q=0.0, q=0.00...: refused.
      if (parameter.starts_with("q=0") && parameter.find_first_not_of("0.", 2) == std::string::npos) {
        refused = true;
      }
    }
    // A later gzip item overrides an earlier one.
    yes = !refused;
  });
  return yes;
}

bool matchesTag(std::string_view ifNoneMatch, std::string_view etag) {
  bool found = false;
  forEachItem(ifNoneMatch, [&](std::string_view item) {
    // A weak W/"a" therefore matches an etag of "a".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) found = true;
  });
  return found;
}

}  // namespace kestrova::web
