#pragma once
// The watch's way in on the local network: a small HTTP/1.1 server on the loop's io_context. It reads a request
// head, checks the key, hands method and target to the router and writes JSON replies with an explicit length on
// connections that stay open. Long polls park a reply until the state changes; /levels streams meter lines.

#include "platform/main_loop.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrova {

class Controller;
class DeviceKeys;
class PairingQuestion;

namespace http {
struct RequestHead;
}
namespace server_detail {
class Connection;
}  // namespace server_detail

// Whether a request without the key is a browser page's own question to pair: POST /pairask from a page served by
// this server under a numeric address (or a .local name), never one that another site or a rebound name sends.
bool pageMayAskToPair(const http::RequestHead& head);

// Lets the process open as many files as its hard limit allows (each watch connection is one).
void raiseOpenFileLimit();

class Server {
 public:
  // Gets the body bytes of the reply, exactly once. The bytes are only valid during the call.
  using Reply = std::function<void(std::string_view body)>;

  // A parked long poll.
  struct Waiter {
    double start = 0;
    double maxWait = 0;
    Reply reply;
  };

  static constexpr double tickInterval = 0.04;
  static constexpr double levelInterval = 0.05;
  static constexpr double levelRepeat = 1.0;
  static constexpr double levelLimit = 60.0;
  static constexpr double watchActiveFor = 20.0;
  static constexpr std::size_t seenLimit = 500;
  static constexpr double ipRefresh = 5.0;
  // How long one state document serves further plain state requests.
  static constexpr double stateReuse = 0.001;
  // How long a connection may take to send a complete request head, and how often that is checked.
  static constexpr double headTimeout = 10.0;
  static constexpr double sweepInterval = 1.0;
  // After a browser without the key was not allowed (or not answered), how long before that address may ask again;
  // each further refusal doubles the pause, up to the longest. Other addresses may ask at once.
  static constexpr double pairCoolOff = 30.0;
  static constexpr double longestPairPause = 3600.0;
  // Addresses whose refusals are remembered at most.
  static constexpr std::size_t pairPauseLimit = 4096;

  // `pairing` null: PairingQuestion::shared(). `key` empty: the program's shared key.
  Server(MainLoop& loop, Controller& controller, PairingQuestion* pairing = nullptr,
         std::function<std::string()> key = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The program's instance (installed by the shell).
  static Server& shared();
  static void install(Server* server);

  // Hooks the server to the controller, then listens on port() unless already listening.
  void start();
  // Listens on `port` (0: any free port). On failure prints one line through `notice` and stays without a
  // listener; the rest of the program runs on.
  bool listen(std::uint16_t port);
  // The port the listener is bound to, when there is one.
  std::optional<std::uint16_t> boundPort() const;
  // "[::]:47833" or "0.0.0.0:47833" for the start-up line; empty without a listener.
  std::string listeningText() const;

  // The router: every request from the watch ends here, from the local listener or the relay. Loop thread.
  void request(std::string_view method, std::string_view target, Reply reply);

  // Joins the server to the controller's three hooks.
  void attach();
  // Answers parked state polls when the controller's signature moved on.
  void check();
  // Answers parked project polls, then checks the state.
  void projectChanged();
  bool watchActive() const;

  // The page's address on the local network ("http://192.168.1.20:47833/app/"), with the key in the fragment
  // when `withKey`; empty without an address or a listener.
  std::string pageLink(bool withKey);
  // The name the QR code's key is listed under.
  static constexpr const char* kQrDeviceName = "QR code";

  // Whether a peer is this machine.
  static bool isLoopback(const boost::asio::ip::tcp::endpoint& peer);
  // This machine's IPv4 address on the local network, if it has one.
  static std::optional<std::string> ipv4();
  // The listening port from KESTROVA_PORT, read once.
  static std::uint16_t port();

  // Test seam: the host text a peer is judged by (default: its numeric address).
  std::function<std::string(const boost::asio::ip::tcp::endpoint&)> peerHost;
  // Where the one line about a port that cannot be used goes (default: standard error).
  std::function<void(std::string_view)> notice;
  // Test seam: how the address for the state document is found (default: ipv4()).
  std::function<std::string()> addressLookup;
  // Whether the shared key is known yet (null: always). Until it is, only this machine is served: a request with a
  // key gets a 503 that says why, and a pairing question is refused, as there is no key to give.
  std::function<bool()> keyReady;
  bool keyKnown() const;
  // Browsers with keys of their own (null: a browser that pairs gets the shared key). Read once the key is known.
  DeviceKeys* devices = nullptr;
  // The shared key is to be replaced (`kestrova-link --new-key` from this machine). Null: not offered.
  std::function<void()> onNewKey;
  // The shared key was replaced: the next check asks the source again.
  void keyChanged();
  // Benchmark seam: called when a request head is complete, before it is judged and routed.
  std::function<void()> onHead;
  // Open connections at most (from the open-file limit), and connections per peer address that has not shown the
  // key. Either limit closes the oldest connection without the key; this machine and keyed peers are never cut.
  std::size_t connectionLimit;
  std::size_t peerLimit = 16;

  // ---- Fields, in the order of the server's table ----
  bool listening() const { return !acceptors_.empty(); }
  long long version = 1;
  std::string signature;
  std::vector<Waiter> waiters;
  std::vector<Waiter> projectWaiters;
  std::optional<Repeating> ticker;
  std::unordered_set<std::string> seen;
  std::deque<std::string> seenOrder;
  Controller& controller;
  std::optional<double> lastWatch;
  // The last request of a watch: one that the browser page (which marks its requests from=page) did not send.
  std::optional<double> lastWatchDevice;
  std::string lastAgent;
  // Made afresh at every start and sent as "run" in the state and project documents: versions count from the start
  // again after a restart, so a client that sees another run knows that its documents are of an earlier start.
  const std::string run;

  // Open HTTP connections and level streams (for tests and the memory benchmark).
  std::size_t connectionCount() const { return connections_.size(); }
  std::size_t streamCount() const { return streams_; }

 private:
  friend class server_detail::Connection;

  void accept(boost::asio::ip::tcp::acceptor& acceptor);
  void serve(boost::asio::ip::tcp::socket socket);
  // A complete head arrived on `connection`.
  void dispatch(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head);
  void streamLevels(const std::shared_ptr<server_detail::Connection>& connection);
  void startTicker();
  void tick();
  std::string stateDocument();
  std::string projectDocument();
  void defaultReply(const Reply& reply);
  bool remember(const std::string& rid);
  void pairAsk(std::string watch, Reply reply);
  // A browser on another device without the key asks to pair: one question at a time, and a pause after a no.
  void pairFromPage(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head);
  const std::string& sharedKey();
  // Requests only this machine's own programs may make: the paired browsers, forgetting one, a new shared key.
  bool deviceRoute(const std::shared_ptr<server_detail::Connection>& connection, const http::RequestHead& head);
  double pairPause(const std::string& host) const;
  void pairRefused(const std::string& host);
  std::string localAddress();
  std::shared_ptr<const std::string> currentState();
  bool closeOldestUnkeyed(const std::string* host);
  void forgetUnkeyed(server_detail::Connection* connection);
  void startSweep();
  void sweep();

  MainLoop& loop_;
  PairingQuestion* pairing_;
  std::function<std::string()> keySource_;
  std::optional<std::string> key_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::unordered_set<server_detail::Connection*> connections_;
  std::size_t open_ = 0;  // connections not yet closed
  std::uint64_t accepted_ = 0;
  std::list<server_detail::Connection*> unkeyed_;  // peers of other machines that have not shown the key, oldest first
  std::unordered_map<std::string, std::size_t> unkeyedPerPeer_;
  std::optional<Repeating> sweeper_;
  std::size_t streams_ = 0;
  std::shared_ptr<const std::string> recentState_;
  double recentStateAt_ = 0;
  std::string ip_;
  std::optional<double> ipCheckedAt_;
  struct PairPause {
    int refusals = 0;
    double until = 0;
  };
  std::unordered_map<std::string, PairPause> pairPauses_;  // per address of a browser that was refused
  std::optional<std::string> askerAddress_;  // where the request being routed came from; absent: the relay
  // One read buffer for every connection: a read copies what it keeps, so idle and parked connections hold none.
  std::vector<char> scratch_;
  Lifetime lifetime_;  // last: late completions and ticks do nothing once the server is gone
};

}  // namespace kestrova
