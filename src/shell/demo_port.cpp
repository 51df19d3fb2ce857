/*
 * Tries the wanted port, then any free one, and holds back the server's notice until both attempts
 * are decided.
 */
#include "shell/demo_port.h"

#include "server/server.h"

namespace kestrova {

std::string listenForDemo(Server& server, std::uint16_t port) {
  if (server.listening()) return {};
  auto notice = server.notice;
  std::string refusal;
  // Refers to the local refusal, so the old notice must be back in place before this returns.
  server.notice = [&refusal](std::string_view line) { refusal = std::string(line); };
  const bool wanted = server.listen(port);
  const bool other = !wanted && port != 0 && server.listen(0);
  server.notice = notice;
  if (wanted) return {};
  if (!other) {
    if (notice) notice(refusal);
    return {};
  }
  return "Port " + std::to_string(port) + " is taken (is Kestrova Link already running?): the demo serves the watch " +
         "on port " + std::to_string(server.boundPort().value_or(0)) + " instead.";
}

}  // namespace kestrova
