#pragma once
// Test rig for kestrova-relay on loopback: a hand-moved clock, nodes running on their own threads, a plain
// HTTP client for the watch side, a WebSocket client standing in for the computer, and a private redis-server.

#include "relay_service/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::relay_service::test {

inline const std::string kKey = "k7Qx0m2PZb1W9rTq8YdN3cVfLs6HjE4uA5oGiK-n_yM";
inline const std::string kOtherKey = "Zz7Qx0m2PZb1W9rTq8YdN3cVfLs6HjE4uA5oGiK-n_y";
// The secret the nodes of a test's cluster share.
inline const std::string kClusterSecret = "test-cluster-secret-0123456789-abcdefghij";

class ManualClock final : public Clock {
 public:
  ManualClock() : ms_(epochMilliseconds(std::chrono::system_clock::now())) {}
  TimePoint now() const override { return fromEpochMilliseconds(ms_.load()); }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

 private:
  std::atomic<long long> ms_;
};

// Waits for something that real I/O brings about (a connection noticed, a subscription made); bounded.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

struct TlsFiles {
  std::string cert;
  std::string key;
};

// One relay node on its own loop thread.
class Node {
 public:
  explicit Node(const Clock& clock, std::optional<int> redisPort = std::nullopt, Limits limits = {},
                std::optional<TlsFiles> tls = std::nullopt, std::vector<AddressRange> trustedProxies = {})
      : Node(clock, [&] {
          ServiceConfig config;
          config.trustedProxies = std::move(trustedProxies);
          if (tls) {
            config.tlsCert = tls->cert;
            config.tlsKey = tls->key;
          }
          if (redisPort) {
            config.redisHost = "127.0.0.1";
            config.redisPort = *redisPort;
            config.clusterSecret = kClusterSecret;
          }
          config.limits = limits;
          return config;
        }()) {}
  // Listens on a free loopback port; the rest as `config` says.
  Node(const Clock& clock, ServiceConfig config) {
    config.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    service_ = std::make_unique<RelayService>(io_, clock, config);
    service_->notice = [this](const std::string& line) {
      std::lock_guard lock(noticesMutex_);
      notices_.push_back(line);
    };
    started_ = service_->start(startError_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Node() {
    boost::asio::post(io_, [this] { service_->stop(); });
    io_.stop();
    thread_.join();
    service_.reset();
  }
  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  // The lines the node wrote to its log so far.
  std::vector<std::string> notices() {
    std::lock_guard lock(noticesMutex_);
    return notices_;
  }
  std::uint16_t port() const { return service_->port(); }

  // Runs `f` on the loop thread and returns its result.
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }
  void sweep() {
    onLoop([this] {
      service_->sweep();
      return 0;
    });
  }
  std::size_t computers() {
    return onLoop([this] { return service_->hub().computers(); });
  }
  std::size_t outstanding() {
    return onLoop([this] { return service_->hub().outstanding(); });
  }
  std::size_t connections() {
    return onLoop([this] { return service_->connections(); });
  }
  Metrics metrics() {
    return onLoop([this] { return service_->metrics(); });
  }
  // Starts draining over `over`; `drained` turns true when the node is done.
  void drain(std::chrono::seconds over, std::atomic<bool>& drained) {
    onLoop([&] {
      service_->drain(over, [&drained] { drained = true; });
      return 0;
    });
  }
  bool redisHandshaking() {
    return onLoop([this] { return service_->redisHandshaking(); });
  }
  bool reloadTls(std::string& error) {
    return onLoop([&] { return service_->reloadTls(error); });
  }
  // The node's budget for large messages: bytes held, and messages waiting for a share.
  std::pair<std::size_t, std::size_t> budget() {
    return onLoop([this] { return std::pair(service_->budget().used(), service_->budget().waiting()); });
  }
  bool waitForComputers(std::size_t n) {
    return eventually([&] { return computers() == n; });
  }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<RelayService> service_;
  std::thread thread_;
  bool started_ = false;
  std::string startError_;
  std::mutex noticesMutex_;
  std::vector<std::string> notices_;
};

struct HttpResult {
  unsigned status = 0;  // 0: no answer (connection failed or closed)
  std::string body;
  std::map<std::string, std::string> headers;
  boost::json::value json() const {
    boost::system::error_code error;
    return boost::json::parse(body, error);
  }
};

// A JSON value as text: the string itself, or the value written out.
inline std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

// One HTTP/1.1 request on a fresh connection, as a watch sends it.
HttpResult http(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {});

// Sends raw bytes and returns what comes back until the server closes or 5 s pass.
std::string rawExchange(std::uint16_t port, const std::string& bytes);

// The computer's end: a WebSocket client on its own thread that records the request messages it receives.
class FakeComputer {
 public:
  FakeComputer(std::uint16_t port, const std::string& key, const std::string& tz = "Europe/Berlin");
  ~FakeComputer();
  bool open() const;
  std::string handshakeError() const;
  // The next request message, or nothing within five seconds.
  std::optional<boost::json::object> next();
  std::size_t unread();
  void reply(std::int64_t id, const std::string& body);
  void send(std::string text, bool binary = false);
  // Frames as they go on the wire (masked here), all in one write, so that they reach the node together.
  struct Frame {
    int opcode;  // 1 text, 0 continuation, 9 ping
    bool last;
    std::string payload;
  };
  void sendFrames(const std::vector<Frame>& frames);
  // The same in two writes: the first `split` bytes, then, a moment later, the rest (bytes that reach the node in
  // two reads).
  void sendFramesInTwo(const std::vector<Frame>& frames, std::size_t split);
  // Ends the connection as a crash would: no close frame.
  void drop();
  // Waits until the server has closed the connection; the close code it gave, if any.
  std::optional<std::uint16_t> waitClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A watch request running in the background, answered when the computer replies.
inline std::future<HttpResult> httpAsync(std::uint16_t port, std::string method, std::string target,
                                         std::string body = "", std::map<std::string, std::string> headers = {}) {
  return std::async(std::launch::async, [=] { return http(port, method, target, body, headers); });
}

inline bool ready(std::future<HttpResult>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace kestrova::relay_service::test
