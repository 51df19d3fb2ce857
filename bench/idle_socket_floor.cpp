// The floor for memory per idle computer connection: Asio on one thread, as the relay uses it, keeping for each
// connection its socket and one pending read and nothing more. It accepts, reads the WebSocket upgrade head,
// answers 101, then reads and drops whatever comes (the computer's keep-alive).
// bench_idle_socket_floor PORT [SECONDS]; prints "listening on 127.0.0.1:PORT" once it listens (PORT 0: a free one).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Every connection reads into this one buffer: what comes after the upgrade is dropped.
std::array<char, 4096> scratch;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {}
  void start() {
    head_ = std::make_unique<asio::streambuf>(8192);
    asio::async_read_until(socket_, *head_, "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             self->head_.reset();
                             if (error) return;
                             asio::async_write(self->socket_, asio::buffer(kUpgraded.data(), kUpgraded.size()),
                                               [self](boost::system::error_code error, std::size_t) {
                                                 if (!error) self->idle();
                                               });
                           });
  }

 private:
  void idle() {
    socket_.async_read_some(asio::buffer(scratch),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              if (!error) self->idle();
                            });
  }
  tcp::socket socket_;
  std::unique_ptr<asio::streambuf> head_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code error, tcp::socket socket) {
    if (!error) {
      socket.set_option(tcp::no_delay(true), error);
      std::make_shared<Connection>(std::move(socket))->start();
    }
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_idle_socket_floor PORT [SECONDS]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(4096);
  std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  accept(acceptor);
  asio::steady_timer end(io, std::chrono::seconds(seconds));
  end.async_wait([&](boost::system::error_code) { io.stop(); });
  io.run();
  return 0;
}
