#pragma once
// A server over a controller, a simulated DAW and a question panel that tests answer, all on simulated time.
// LoopbackClient talks to the server's listener over real loopback sockets; the simulated loop polls them.

#include "controller/controller.h"
#include "platform/pairing_question.h"
#include "server/server.h"
#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "sim/sim_pairing_question.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::testing_server {

inline const std::string kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

struct ServerWorld {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimServices sim{loop};
  Controller controller{sim.services(loop, mcu)};
  SimPairingPanel* panel = new SimPairingPanel;
  PairingQuestion pairing{loop, std::unique_ptr<PairingPanel>(panel), "Test Mac"};
  Server server{loop, controller, &pairing, [] { return kKey; }};

  ServerWorld() {
    server.addressLookup = [] { return std::string("192.168.1.20"); };
    server.attach();
  }

  // Starts the controller and lets the simulated DAW finish its handshake, so commands reach it.
  void bringOnline() {
    controller.start();
    loop.advance(3);
    ASSERT_TRUE(mcu.online);
  }

  // Calls the router and keeps what it answers.
  struct Answer {
    int calls = 0;
    std::string body;
    double at = -1;
  };
  std::shared_ptr<Answer> ask(std::string_view method, std::string_view target) {
    auto answer = std::make_shared<Answer>();
    server.request(method, target, [this, answer](std::string_view body) {
      ++answer->calls;
      answer->body = std::string(body);
      answer->at = loop.now();
    });
    return answer;
  }
  static boost::json::object json(const std::string& body) { return boost::json::parse(body).as_object(); }
};

// A plain client socket. Reads never block: the simulated loop is pumped until the bytes arrive.
class LoopbackClient {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer, making a client that falls behind. `from` is the IPv4
  // loopback address the client connects from (127.0.0.1 when empty); with Server::peerHost a test can make it
  // stand for another machine.
  LoopbackClient(SimLoop& loop, std::uint16_t port, bool ipv6 = false, int receiveBuffer = 0,
                 const std::string& from = {})
      : loop_(loop) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!from.empty()) bindTo(fd_, from);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    pump();
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  static bool bindTo(int fd, const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }

  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pump();
      }
    }
    pump();
  }
  void shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
    pump();
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
    pump();
  }

  // Runs the server's ready work and collects what arrived; true when the peer has closed.
  bool pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      loop_.runReady();
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
          received.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closedByPeer = true;
        break;
      }
    }
    return closedByPeer;
  }

  // Takes one whole reply (head and Content-Length body) off the received bytes, pumping for it.
  std::optional<std::string> reply() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = received.substr(0, end + 4);
        const std::size_t at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (received.size() >= end + 4 + length) {
          std::string whole = received.substr(0, end + 4 + length);
          received.erase(0, whole.size());
          return whole;
        }
      }
      if (pump(1) && received.find("\r\n\r\n") == std::string::npos) return std::nullopt;
    }
    return std::nullopt;
  }

  std::string received;
  bool closedByPeer = false;

 private:
  SimLoop& loop_;
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
inline std::string statusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace kestrova::testing_server
