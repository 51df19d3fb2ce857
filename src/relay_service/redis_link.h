#pragma once
// The node's link to Redis: one context for commands and one for subscriptions (a subscribed hiredis context
// takes no other commands), both on the io_context. A lost connection is retried every half second; the
// subscriptions are made again on the new connection.

#include "relay_service/message_bus.h"
#include "relay_service/store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace kestrova::relay_service {

class RedisLink final : public Store, public MessageBus {
 public:
  // A reply as the callers need it: absent when Redis was unavailable or answered with an error.
  struct Reply {
    enum class Kind { nil, integer, text, array, status } kind = Kind::nil;
    long long integer = 0;
    std::string text;
    std::vector<Reply> elements;
  };
  using ReplyDone = std::function<void(std::optional<Reply>)>;

  RedisLink(boost::asio::io_context& io, std::string host, int port, const Clock& clock,
            std::chrono::minutes announcementLife);
  ~RedisLink() override;
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void start();
  // Both connections are open and the subscriptions are made.
  bool up() const override { return up_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  void command(std::vector<std::string> args, ReplyDone done);
  void publish(const std::string& channel, const std::string& message,
               std::function<void(std::optional<long long>)> done) override;
  void subscribe(const std::string& channel) override;
  void unsubscribe(const std::string& channel) override;

  // Store
  void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) override;
  void takeCode(const std::string& codeName, CodeTaken done) override;
  void restoreCode(const std::string& codeName, const CodeEntry& entry) override;
  void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) override;
  void getAnnouncement(const std::string& channel, AnnouncementRead done) override;

 private:
  enum class Role { commands, subscriptions };
  struct Connection {
    redisAsyncContext* context = nullptr;
    bool open = false;
  };

  void connect(Role role);
  void connected(Role role);
  void lost(Role role);
  void retryLater();
  void updateState();
  void sendSubscribe(const std::string& verb, const std::string& channel);
  Connection& connection(Role role) { return role == Role::commands ? commands_ : subscriptions_; }
  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);
  static void onCommandReply(redisAsyncContext* context, void* reply, void* privdata);
  static void onSubscriptionReply(redisAsyncContext* context, void* reply, void* privdata);
  static Reply convert(const redisReply* reply);

  boost::asio::io_context& io_;
  std::string host_;
  int port_;
  const Clock& clock_;
  std::chrono::minutes announcementLife_;
  Connection commands_;
  Connection subscriptions_;
  std::set<std::string> channels_;
  boost::asio::steady_timer retry_;
  bool retryArmed_ = false;
  bool up_ = false;
  bool closing_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrova::relay_service
