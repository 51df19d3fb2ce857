#pragma once
// The connections of the listener: HTTP/1.1 requests (keep-alive, one at a time) and the computers'
// WebSockets, plain or in TLS.

#include "relay_service/client_address.h"
#include "relay_service/clock.h"
#include "relay_service/connection_table.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/memory_budget.h"
#include "relay_service/metrics.h"
#include "relay_service/routes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <vector>

namespace kestrova::relay_service {

struct ConnectionContext {
  Routes& routes;
  Hub& hub;
  const Limits& limits;
  Metrics& metrics;
  const Clock& clock;
  std::weak_ptr<ConnectionTable> table;
  const std::vector<AddressRange>& proxies;  // whose X-Forwarded-For is believed
  std::shared_ptr<MemoryBudget> budget;      // the node's allowance for large messages
  std::weak_ptr<int> alive;                  // the service; a connection that outlives it touches nothing
};

// Admits one accepted socket to the table and serves it until it closes. `tls` absent: plain HTTP.
void serveConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls, ConnectionContext context);

}  // namespace kestrova::relay_service
