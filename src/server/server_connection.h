#pragma once
// One accepted TCP connection of the server (internal to the server's files).

#include "server/http_framing.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

class Server;

namespace server_detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Http: alternates between reading a request and writing its reply. Stream: written to until it ends.
  enum class Mode { http, stream };

  Connection(Server& server, boost::asio::ip::tcp::socket socket, std::string host, bool loopback);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks for a complete head in the buffer and dispatches it, or reads more.
  void process();
  // Writes a reply for the request being served; keeps reading afterwards unless the write failed or the peer
  // finished sending. A second reply to the same request is ignored.
  void reply(bool authorized, std::string_view body);
  // Stream mode: hands bytes to the socket, in order. A failed or backed-up write marks the connection failed.
  void streamWrite(std::string_view first, std::string_view second = {});
  // Stream mode: notices the peer leaving (end of data or an error) without waiting for the next write.
  void watchPeer();
  void close();

  Mode mode = Mode::http;
  const std::string host;
  const bool loopback;
  bool failed = false;  // closed, a write failed, or the peer left
  bool closed() const { return closed_; }

 private:
  bool serverAlive() const;
  void waitRead();
  void readable(const boost::system::error_code& error);
  void send(std::string_view first, std::string_view second);
  void flush();
  void written(bool ok);

  Server* server_;
  std::weak_ptr<const int> serverToken_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;        // bytes received and not yet consumed by a request
  std::size_t scanFrom_ = 0;  // where the blank-line search resumes
  std::string outbox_;        // bytes waiting for the write under way to finish
  std::string sending_;       // bytes of the write under way
  bool writing_ = false;      // an asynchronous flush is under way
  bool awaitingReply_ = false;
  bool peerDone_ = false;
  bool processing_ = false;
  bool again_ = false;
  bool closed_ = false;
};

}  // namespace server_detail
}  // namespace kestrova
