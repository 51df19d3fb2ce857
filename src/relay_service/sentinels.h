#pragma once
// The Redis Sentinels that say where the master is: asked in turn (the one that answered last goes first), and
// one of them listened to for +switch-master, so that a failover is heard of at once rather than at the next lost
// connection. Everything runs on the io_context; replies are size-checked as any Redis reply.

#include "relay_service/clock.h"
#include "relay_service/limits.h"
#include "relay_service/redis_address.h"
#include "relay_service/redis_connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::relay_service {

// A sentinel's answer to SENTINEL get-master-addr-by-name: the address, or nothing when it is not one.
std::optional<RedisAddress> masterAddress(const RedisReply& reply);
// A +switch-master message ("NAME OLD-HOST OLD-PORT NEW-HOST NEW-PORT") about `master`: where it went from and to.
std::optional<std::pair<RedisAddress, RedisAddress>> switchedMaster(const std::string& message,
                                                                    const std::string& master);

class Sentinels {
 public:
  using Located = std::function<void(std::optional<RedisAddress> master, const std::string& why)>;

  // `password`: sent with AUTH to every sentinel (absent: none).
  Sentinels(boost::asio::io_context& io, std::vector<RedisAddress> sentinels, std::string master,
            std::optional<std::string> password, const Clock& clock, const Limits& limits);
  ~Sentinels();
  Sentinels(const Sentinels&) = delete;
  Sentinels& operator=(const Sentinels&) = delete;

  // Speaks TLS to the sentinels with this client context (which must outlive us); null: plain TCP.
  void useTls(boost::asio::ssl::context* tls) { tls_ = tls; }
  const std::string& master() const { return master_; }
  // Asks each sentinel in turn for the master's address until one knows it. `done` gets it, or nothing and why
  // the last one failed; once, on a later turn of the loop. While a question runs, its answer goes to this `done`
  // instead.
  void locate(Located done);
  // The master the last answer named is not one (out of date, or demoted since): ask another sentinel first.
  void distrust();
  // Keeps a subscription to +switch-master open on one sentinel (made again by sweep() when it is lost).
  void listen();
  // Gives up on a sentinel that does not answer in time, and pings the one listened to.
  void sweep();
  // A failover: where the master was, and where it is now.
  std::function<void(const RedisAddress& from, const RedisAddress& to)> onSwitch;

 private:
  struct Question;
  void ask(std::size_t index);
  void answered(const std::optional<RedisAddress>& master, const std::string& why);
  void heard(const RedisReply& reply);
  void listenerLost();
  std::shared_ptr<RedisConnection> open(std::size_t index, std::function<void(const std::string&)> closed);

  boost::asio::io_context& io_;
  std::vector<RedisAddress> sentinels_;
  std::string master_;
  std::optional<std::string> password_;
  const Clock& clock_;
  std::chrono::seconds timeout_;
  std::chrono::seconds pingInterval_;
  std::size_t maxReply_;
  boost::asio::ssl::context* tls_ = nullptr;
  std::size_t first_ = 0;  // the sentinel that answered last: asked first next time
  std::size_t named_ = 0;  // the sentinel whose answer named the master last
  std::unique_ptr<Question> question_;
  std::shared_ptr<RedisConnection> listener_;
  std::size_t listening_ = 0;        // the sentinel listened to
  std::optional<TimePoint> since_;   // the listener connecting or unanswered since then
  std::optional<TimePoint> pinged_;  // a PING on the listener waits for its answer since then
  TimePoint nextPing_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrova::relay_service
