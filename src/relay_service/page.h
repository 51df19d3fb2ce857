#pragma once
// The browser remote, served by the relay from the same files as the computer's own server, so a phone away from
// home opens <relay>/app/#k=KEY and reaches its computer through /m/KEY/... like a watch. The files hold no data;
// the key stays in the page (the fragment is never sent).

#include "relay_service/hub.h"
#include "relay_service/routes.h"

#include <optional>

namespace kestrova::relay_service {

// The reply when the request is for the page (/app, /app/...), nothing otherwise.
std::optional<WatchReply> pageReply(const Request& request);

}  // namespace kestrova::relay_service
