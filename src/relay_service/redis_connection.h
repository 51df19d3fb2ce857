#pragma once
// One connection to Redis on the io_context, over plain TCP or TLS. hiredis formats the commands and parses the
// replies; the bytes travel through Asio, so TLS is OpenSSL's, with the peer's certificate and name checked.
// Replies reach the callbacks in the order the commands went out; replies nobody waits for (a subscription's
// messages) go to onPushed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisReader;

namespace kestrova::relay_service {

struct RedisReply {
  enum class Kind { nil, integer, text, array, status, error } kind = Kind::nil;
  long long integer = 0;
  std::string text;  // a string, a status or an error
  std::vector<RedisReply> elements;
};

// The client side of TLS to Redis: trusts the authorities in `caFile` (absent: the system's) and shows
// `certFile` with `keyFile` to a Redis that asks for a client certificate. On failure, nothing and a line for people.
std::optional<boost::asio::ssl::context> makeRedisTlsContext(const std::optional<std::string>& caFile,
                                                             const std::optional<std::string>& certFile,
                                                             const std::optional<std::string>& keyFile,
                                                             std::string& error);

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using ReplyDone = std::function<void(std::optional<RedisReply>)>;

  // `tls`: the client context (trusted authorities, our certificate); null for plain TCP. `maxReplyBytes`: what
  // one reply may take while it is still arriving; a larger one ends the connection.
  RedisConnection(boost::asio::io_context& io, boost::asio::ssl::context* tls, std::size_t maxReplyBytes);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Resolves, connects and, with TLS, shakes hands: the certificate must be signed by a trusted authority and
  // name `host` (which also goes out as the server name, unless it is an address). Then onReady.
  void connect(const std::string& host, int port);
  // Queues a command; `done` gets its reply, or nothing when the connection ends first.
  void command(const std::vector<std::string>& args, ReplyDone done);
  // Queues a command whose replies go to onPushed (SUBSCRIBE, UNSUBSCRIBE). Do not mix with command() once
  // such replies may arrive: replies are matched to callbacks by order alone.
  void send(const std::vector<std::string>& args);
  // Ends the connection: the callbacks still waiting get nothing, now, and no event fires after this.
  void close();
  // Connected, but the TLS handshake has not finished.
  bool handshaking() const { return handshaking_; }
  // Connected (and through the TLS handshake) at some point.
  bool wasReady() const { return ready_; }

  std::function<void()> onReady;
  // The connection failed or ended; `why` is for a person ("certificate not trusted (...)", "closed the
  // connection"). The callbacks still waiting have had their nothing by then.
  std::function<void(const std::string& why)> onClosed;
  std::function<void(RedisReply)> onPushed;

 private:
  template <class F>
  void withStream(F f);
  void handshake();
  void ready();
  void read();
  void flush();
  void received(std::size_t bytes);
  void fail(const std::string& why);
  void end();
  std::string handshakeFailure(const boost::system::error_code& error) const;

  boost::asio::io_context& io_;
  boost::asio::ssl::context* tlsContext_;
  std::size_t maxReplyBytes_;
  boost::asio::ip::tcp::resolver resolver_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  std::string host_;
  std::string rejected_;  // why our check turned the certificate down, for the log line
  redisReader* reader_ = nullptr;
  std::deque<ReplyDone> waiting_;
  std::string outgoing_;  // formatted commands not yet handed to the socket
  std::string writing_;   // what the write in flight sends
  bool writingNow_ = false;
  bool handshaking_ = false;
  bool ready_ = false;
  bool closed_ = false;
  std::vector<char> readBuffer_;
  std::size_t partial_ = 0;  // bytes of the reply still arriving
};

}  // namespace kestrova::relay_service
