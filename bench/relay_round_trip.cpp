// The relay service on loopback, against the watch server it relays to, in the same run.
// bench_relay_round_trip [COUNT] [SECONDS]   (defaults 5000 and 3)
//
// A computer (the watch server of the agent over the simulated DAW, and a WebSocket to the relay that hands
// each request message to the server's router, as the agent's relay client does) runs on the agent's loop.
// 1. Round trip of GET /state, one request at a time on a keep-alive connection, alternating the direct
//    request to the watch server and the relayed one (watch -> relay -> computer -> relay -> watch): p50, p99.
// 2. Throughput with 100 watches (100 keep-alive connections, one request at a time each) for SECONDS:
//    direct; one relay node in memory; two relay nodes on a private redis-server, the computer on node A and
//    every watch on node B.

#include "redis_server.h"
#include "server_world.h"

#include "relay_service/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

using namespace kestrova;
namespace rs = kestrova::relay_service;
namespace beast = boost::beast;

namespace {

// The computer's WebSocket to the relay, on the agent's loop, answering through the server's router.
class BenchComputer : public std::enable_shared_from_this<BenchComputer> {
 public:
  BenchComputer(boost::asio::io_context& io, Server& server) : ws_(io), server_(server) {}
  bool connect(std::uint16_t port) {
    beast::error_code error;
    beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) beast::get_lowest_layer(ws_).socket().set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (!error) ws_.handshake("127.0.0.1", "/m/" + bench::kBenchKey + "/connect?tz=Europe/Berlin", error);
    if (error) return false;
    ws_.text(true);
    read();
    return true;
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      const auto message = boost::json::parse(beast::buffers_to_string(self->buffer_.data())).as_object();
      self->buffer_.consume(self->buffer_.size());
      const std::int64_t id = message.at("id").as_int64();
      const std::string method(message.at("m").as_string());
      self->server_.request(method, message.at("p").as_string(), [self, id](std::string_view body) {
        self->send(boost::json::serialize(boost::json::object{{"id", id}, {"b", body}}));
      });
      self->read();
    });
  }
  void send(std::string text) {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }
  void write() {
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) return;
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  beast::websocket::stream<beast::tcp_stream> ws_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

// A keep-alive watch connection with blocking sockets: one request, the whole reply, the next.
class Watch {
 public:
  explicit Watch(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Watch() { ::close(fd_); }
  // The status of the reply, 0 on a broken connection.
  int get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    for (;;) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = pending_.find("Content-Length: ");
        if (at == std::string::npos || at > end) at = pending_.find("content-length: ");
        const std::size_t length = at < end ? std::stoul(pending_.substr(at + 16)) : 0;
        if (pending_.size() >= end + 4 + length) {
          const int status = std::atoi(pending_.c_str() + 9);
          pending_.erase(0, end + 4 + length);
          return status;
        }
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return ok_ = false, 0;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

// A relay node on its own thread.
struct RelayNode {
  rs::SystemClock clock;
  boost::asio::io_context io{1};
  std::unique_ptr<rs::RelayService> service;
  std::thread thread;
  explicit RelayNode(std::optional<int> redisPort) {
    rs::ServiceConfig config;
    config.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    if (redisPort) {
      config.redisHost = "127.0.0.1";
      config.redisPort = *redisPort;
      config.clusterSecret = "bench-cluster-secret-bench-cluster-secret";  // every node of a cluster shares one
    }
    config.limits.maxOutstanding = 1000;
    service = std::make_unique<rs::RelayService>(io, clock, config);
    std::string error;
    if (!service->start(error)) std::cerr << error << "\n";
    thread = std::thread([this] { io.run(); });
  }
  ~RelayNode() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return service->port(); }
};

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

// Requests per second over `seconds` with `watches` connections; failed replies are counted apart.
std::pair<double, long> throughput(std::uint16_t port, const std::string& target, int watches, double seconds) {
  std::atomic<long> done = 0, failed = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < watches; ++i) {
    threads.emplace_back([&] {
      Watch watch(port);
      while (!stop) {
        if (watch.get(target) == 200) {
          ++done;
        } else {
          ++failed;
          break;
        }
      }
    });
  }
  const double start = bench::monotonicNow();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = bench::monotonicNow() - start;
  for (auto& t : threads) t.join();
  return {static_cast<double>(done) / elapsed, failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  bench::raiseDescriptorLimit();

  bench::World world;
  world.runUntil([&] { return world.mcu.online; }, 5);
  if (!world.server.listen(0)) return 1;
  const std::uint16_t direct = *world.server.boundPort();
  const std::string relayed = "/m/" + bench::kBenchKey + "/state";

  auto runWithComputer = [&](std::uint16_t computerPort, const std::function<void()>& body) {
    auto computer = std::make_shared<BenchComputer>(world.loop.io(), world.server);
    if (!computer->connect(computerPort)) {
      std::cerr << "the computer could not connect to the relay\n";
      std::exit(1);
    }
    std::atomic<bool> finished = false;
    std::thread load([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay has attached the computer
      body();
      finished = true;
    });
    world.runUntil([&] { return finished.load(); }, 600);
    load.join();
  };

  {
    RelayNode node(std::nullopt);
    std::vector<double> directSamples, relayedSamples;
    runWithComputer(node.port(), [&] {
      Watch toServer(direct), toRelay(node.port());
      for (int i = 0; i < count; ++i) {
        for (int which = 0; which < 2; ++which) {
          const bool viaRelay = (i + which) % 2 == 1;  // alternate which goes first
          const double start = bench::monotonicNow();
          const int status = viaRelay ? toRelay.get(relayed) : toServer.get("/state");
          const double us = (bench::monotonicNow() - start) * 1e6;
          if (status != 200) continue;
          (viaRelay ? relayedSamples : directSamples).push_back(us);
        }
      }
    });
    const double d50 = percentile(directSamples, 0.5), d99 = percentile(directSamples, 0.99);
    const double r50 = percentile(relayedSamples, 0.5), r99 = percentile(relayedSamples, 0.99);
    std::cout << "GET /state round trip, " << relayedSamples.size() << " relayed and " << directSamples.size()
              << " direct requests:\n";
    std::cout << "  direct   p50 " << d50 << " us, p99 " << d99 << " us\n";
    std::cout << "  relayed  p50 " << r50 << " us, p99 " << r99 << " us\n";
    std::cout << "  ratio    p50 " << r50 / d50 << ", p99 " << r99 / d99 << "\n";

    std::pair<double, long> directRate, oneNode;
    runWithComputer(node.port(), [&] {
      directRate = throughput(direct, "/state", 100, seconds);
      oneNode = throughput(node.port(), relayed, 100, seconds);
    });
    std::cout << "100 watches, GET /state for " << seconds << " s each:\n";
    std::cout << "  direct                      " << directRate.first << " requests/s\n";
    std::cout << "  one relay node (memory)     " << oneNode.first << " requests/s, ratio "
              << oneNode.first / directRate.first << (oneNode.second ? ", failures " : "")
              << (oneNode.second ? std::to_string(oneNode.second) : "") << "\n";
  }
  {
    kestrova::relay_service::test::RedisServer redis;  // the tests' private redis-server
    if (!redis.running()) {
      std::cout << "  two relay nodes on Redis    skipped: redis-server did not start\n";
      return 0;
    }
    RelayNode a(redis.port()), b(redis.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both nodes reach Redis
    std::pair<double, long> oneRedis, twoNodes;
    runWithComputer(a.port(), [&] {
      oneRedis = throughput(a.port(), relayed, 100, seconds);
      twoNodes = throughput(b.port(), relayed, 100, seconds);
    });
    std::cout << "  one node on Redis (local)   " << oneRedis.first << " requests/s"
              << (oneRedis.second ? ", failures " + std::to_string(oneRedis.second) : "") << "\n";
    std::cout << "  two nodes on Redis (A to B) " << twoNodes.first << " requests/s"
              << (twoNodes.second ? ", failures " + std::to_string(twoNodes.second) : "") << "\n";
  }
  return 0;
}
