#pragma once
// One accepted TCP connection of the server (internal to the server's files).

#include "server/http_framing.h"

#include <boost/asio/ip/tcp.hpp>

#include <list>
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

  Connection(Server& server, boost::asio::ip::tcp::socket socket, std::string host, bool loopback,
             std::uint16_t localPort = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks for a complete head in the buffer and dispatches it, or reads more.
  void process();
  // Writes a reply for the request being served; keeps reading afterwards unless the write failed or the peer
  // finished sending. A second reply to the same request is ignored.
  void reply(bool authorized, std::string_view body);
  // The same with a head of the caller's making (the page's files, a busy pairing question).
  void replyWith(std::string_view head, std::string_view body);
  // The same, as 503: the request cannot be judged yet.
  void replyUnavailable(std::string_view body);
  // Stream mode: hands bytes to the socket, in order. A failed or backed-up write marks the connection failed.
  void streamWrite(std::string_view first, std::string_view second = {});
  // Stream mode: notices an error on the connection without waiting for the next write. A peer that only
  // finished sending is still written to.
  void watchPeer();
  // The peer has finished sending (it may still read).
  bool peerFinished() const { return peerDone_; }
  // The peer's side is gone: it answered what was written with a reset.
  bool peerReset() const;
  void close();

  // Whether the connection has waited too long for a head, and whether it is waiting against that clock at all.
  // A connection that was served and now sits idle between requests is not.
  bool headOverdue(double now, double limit) const;
  bool headClockRuns() const;

  Mode mode = Mode::http;
  const std::string host;
  const bool loopback;            // the peer is this machine
  const std::uint16_t localPort;  // where it reached us
  bool trusted = false;           // has been served: it gave the key or came from this machine
  bool failed = false;            // closed, a write failed, or the peer left
  bool closed() const { return closed_; }
  // Accept order, and the place among connections that have not shown the key (kept by the server).
  std::uint64_t serial = 0;
  std::list<Connection*>::iterator unkeyedAt;
  bool unkeyedListed = false;

 private:
  bool serverAlive() const;
  void waitRead();
  void readable(const boost::system::error_code& error);
  void send(std::string_view first, std::string_view second);
  void flush();
  void written(bool ok);
  void released();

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
  bool released_ = false;
  std::size_t skip_ = 0;          // body bytes of the last request still to be dropped
  bool closeAfterReply_ = false;  // the last request's body cannot be found, so nothing after it can be read
  double headClock_ = 0;          // when the wait for the current head began
  bool processing_ = false;
  bool again_ = false;
  bool closed_ = false;
};

}  // namespace server_detail
}  // namespace kestrova
