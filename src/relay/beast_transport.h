#pragma once
// The relay's network on Boost.Beast: WebSocket and HTTP POST over TCP, with TLS for wss:// and https://. TLS checks
// the certificate against the system's trust store (plus an optional extra CA file) and the host name, and sends
// the name (SNI). Connecting, TLS and the WebSocket handshake each give up after 30 seconds.

#include "relay/relay_transport.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace kestrova {

class BeastRelayTransport final : public RelayTransport {
 public:
  // `caFile`: a PEM file of further CAs to trust; empty for the system's only.
  explicit BeastRelayTransport(boost::asio::io_context& io, const std::string& caFile = {});
  ~BeastRelayTransport() override;

  std::string problem() const override { return problem_; }
  std::shared_ptr<RelaySocket> open(const std::string& url, RelaySocket::Events events) override;
  std::shared_ptr<RelayPost> post(const std::string& url, std::string body,
                                  std::function<void(std::optional<std::string> response)> done) override;

  static constexpr std::size_t largestMessage = 1 << 20;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string problem_;
};

}  // namespace kestrova
