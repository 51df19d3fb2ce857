#pragma once
// A small relay for tests: accepts this computer's WebSocket on loopback (plain, or TLS with a test certificate),
// records what arrives, lets a test send request messages down it, and answers POSTs to "/announce" and "/code".
// It runs on the io_context it is given, so tests pump it with the simulated loop.

#include "relay/test_certificates.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

class RelayStandIn {
 public:
  // `port` 0: any free port. With `tls`, it serves wss:// and https:// with that certificate.
  explicit RelayStandIn(boost::asio::io_context& io, std::optional<TestCertificates> tls = std::nullopt,
                        std::uint16_t port = 0);
  // Closes the listener and every connection: the relay going away.
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
  std::string base() const;

  // WebSockets open now.
  std::size_t open() const;
  // Sends a text message down the newest open WebSocket.
  void send(const std::string& text);
  // Cuts every WebSocket without a close handshake.
  void cut();

  struct Post {
    std::string target;
    std::string contentType;
    std::string body;
  };

  std::vector<std::string> upgrades;  // request targets of every WebSocket handshake
  std::vector<std::string> messages;  // text messages from this computer, in order (pings included)
  std::vector<Post> posts;
  int tlsFailures = 0;  // TLS handshakes that did not complete
  std::string codeAnswer = R"({"code":"AB12CD"})";

  // Reply messages (with "id") received so far, parsed.
  std::vector<boost::json::object> replies() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::test
