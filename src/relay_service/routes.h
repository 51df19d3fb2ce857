#pragma once
// The HTTP routes of the service, apart from the computer's WebSocket:
//   GET  /health, /livez, /readyz; GET /metrics (to this machine only)
//   POST /announce {"key","name","tz"}       the computer introduces itself
//   POST /code     {"key","name"}            a pairing code for the computer: {"code":"ABCDEF"}
//   POST /pair     {"code","watch"}          a watch with a code asks the computer to pair
//   ANY  /m/KEY/... (path and query)         a watch request, passed down to the computer
//   GET  /m/KEY                              the computer's announced name and time zone
//   GET  /app/...                            the browser remote (see page.h)

#include "relay_service/clock.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/metrics.h"
#include "relay_service/store.h"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::relay_service {

class RedisLink;

struct Request {
  std::string method;
  std::string target;
  std::string body;
  boost::asio::ip::address address;  // the client's address (the limits count an IPv6 one by its prefixes)
  std::string acceptEncoding;        // for the page's files
  std::string ifNoneMatch;
  bool local = false;  // from this machine, not forwarded by a proxy
};

class Routes {
 public:
  Routes(const Clock& clock, const Limits& limits, Metrics& metrics, Hub& hub, Store& store, RedisLink* redis);

  void handle(const Request& request, Respond respond);
  // The channel of a computer's WebSocket target (/m/KEY/connect?tz=...), or nothing.
  static std::optional<std::string> computerChannel(std::string_view target);
  // Set while the node drains before it stops: /readyz answers 503 and no new computer is taken.
  void setDraining(bool draining) { draining_ = draining; }
  bool draining() const { return draining_; }

 private:
  void announce(const Request& request, Respond respond);
  void announced(const Request& request, Respond respond);
  void code(const Request& request, Respond respond);
  void codeAsked(const Request& request, Respond respond);
  void storeCode(const std::string& channel, int attempts, Respond respond);
  void pair(const Request& request, Respond respond);
  void lookUpCode(const std::string& code, const std::string& target, std::vector<Bucket> guesses, Respond respond);
  // Counts a use of `route` by the client in the limits shared by every node, then goes on, or answers 429.
  void limited(const std::vector<Bucket>& buckets, std::chrono::seconds window, Respond respond,
               std::function<void(Respond)> next);
  void watch(const Request& request, std::string_view key, std::string_view rest, Respond respond);
  WatchReply health() const;
  WatchReply metrics() const;

  const Clock& clock_;
  const Limits& limits_;
  Metrics& metrics_;
  Hub& hub_;
  Store& store_;
  RedisLink* redis_;
  bool draining_ = false;
};

}  // namespace kestrova::relay_service
