// What this machine's own programs may ask of the running server about access: the paired browsers, forgetting
// one, and a new shared key. Never through the relay, and never from a browser page (see cameFromThisMachine).

#include "server/device_keys.h"
#include "server/request_target.h"
#include "server/server.h"
#include "server/server_connection.h"

#include <boost/json/object.hpp>

#include "common/json_text.h"

namespace kestrova {

bool Server::deviceRoute(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head) {
  const RequestTarget target = parseTarget(head.target);
  const bool post = head.method == "POST";
  auto answer = [&](const std::string& body) {
    connection->reply(true, body);
    return true;
  };
  if (target.path == "/devices" && head.method == "GET") {
    if (!keyKnown()) return answer(R"({"ok":false,"error":"The keyring has not answered yet."})");
    return answer(R"({"ok":true,"browsers":)" + (devices ? devices->listing() : std::string("[]")) + "}");
  }
  if (target.path == "/devices/forget" && post) {
    const std::string* name = target.param("name");
    if (!keyKnown() || !devices) return answer(R"({"ok":false,"error":"The keyring has not answered yet."})");
    if (!name || !devices->forget(*name)) return answer(R"({"ok":false,"error":"No paired browser has that name."})");
    return answer(R"({"ok":true})");
  }
  if (target.path == "/newkey" && post) {
    if (!keyKnown() || !onNewKey) return answer(R"({"ok":false,"error":"The keyring has not answered yet."})");
    onNewKey();
    return answer(R"({"ok":true})");
  }
  return false;
}

}  // namespace kestrova
