#pragma once
// Serving the browser page: its files under /app/, and a browser's navigation to "/" sent there. Everything else
// keeps its JSON answer. The files hold no data of the DAW, so they are served to anybody, with or without the key.

#include "common/web_assets.h"
#include "server/http_framing.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::web {

inline constexpr std::string_view kPrefix = "/app/";

struct PageReply {
  std::string head;
  std::string_view body;  // static bytes; empty for HEAD, 304 and redirects
};

// The reply when the request is one for the page, nothing otherwise.
std::optional<PageReply> pageReply(const http::RequestHead& head);

}  // namespace kestrova::web
