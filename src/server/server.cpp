#include "server/server.h"

#include "server/device_keys.h"
#include "server/http_framing.h"
#include "server/local_address.h"
#include "server/routes.h"
#include "server/server_connection.h"
#include "server/web_page.h"

#include "platform/shared_key.h"
#include "platform/tcp_options.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

namespace kestrova {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace server_detail {

namespace {
// A stream that cannot keep up with 20 small lines a second is treated as gone rather than buffered forever.
constexpr std::size_t kOutboxLimit = 256 * 1024;
}  // namespace

Connection::Connection(Server& server, tcp::socket socket, std::string host, bool loopback, std::uint16_t localPort)
    : host(std::move(host)),
      loopback(loopback),
      localPort(localPort),
      server_(&server),
      serverToken_(server.lifetime_.token()),
      socket_(std::move(socket)) {
  server_->connections_.insert(this);
  ++server_->open_;
  serial = ++server_->accepted_;
  headClock_ = server_->loop_.now();
}

Connection::~Connection() {
  if (!serverAlive()) return;
  released();
  server_->connections_.erase(this);
}

bool Connection::serverAlive() const { return !serverToken_.expired(); }

void Connection::released() {
  if (released_) return;
  released_ = true;
  --server_->open_;
  server_->forgetUnkeyed(this);
}

void Connection::close() {
  failed = true;
  if (closed_) return;
  closed_ = true;
  if (serverAlive()) released();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Connection::peerReset() const {
  if (closed_) return true;
  // After the peer's end of data a read reports nothing more, even once a reset has come; the state tells.
  return connectionEnded(const_cast<tcp::socket&>(socket_).native_handle());
}

bool Connection::headClockRuns() const {
  if (closed_ || mode != Mode::http || awaitingReply_) return false;
  return !trusted || !buffer_.empty() || skip_ > 0;
}

bool Connection::headOverdue(double now, double limit) const { return headClockRuns() && now - headClock_ >= limit; }

void Connection::waitRead() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) { self->readable(error); });
}

void Connection::readable(const boost::system::error_code& error) {
  if (closed_) return;
  if (!serverAlive() || error) return close();
  auto& scratch = server_->scratch_;
  boost::system::error_code readError;
  const std::size_t count = socket_.read_some(asio::buffer(scratch.data(), http::kReadSize), readError);
  if (readError == asio::error::would_block || readError == asio::error::try_again) return waitRead();
  if (mode == Mode::stream) {
    // What a stream client sends is ignored. One that finished sending may still read: it is written to until a
    // write fails.
    if (readError == asio::error::eof) {
      peerDone_ = true;
      return;
    }
    if (readError) return close();
    return waitRead();
  }
  if (readError == asio::error::eof) {
    peerDone_ = true;
  } else if (readError) {
    return close();
  }
  if (count > 0 && buffer_.empty() && skip_ == 0 && trusted) {
    // A served connection starts the clock for its next head when that head begins to arrive.
    headClock_ = server_->loop_.now();
    server_->startSweep();
  }
  buffer_.append(scratch.data(), count);
  process();
}

void Connection::process() {
  // Replies can complete inside dispatch; they ask for another round instead of recursing.
  if (processing_) {
    again_ = true;
    return;
  }
  const auto self = shared_from_this();
  processing_ = true;
  do {
    again_ = false;
    if (closed_ || !serverAlive() || mode != Mode::http || awaitingReply_) break;
    if (skip_ > 0) {
      // The body of the last request: nothing here is read, but it must not be taken for the next request.
      const std::size_t dropped = std::min(skip_, buffer_.size());
      buffer_.erase(0, dropped);
      skip_ -= dropped;
      if (skip_ > 0) {
        if (peerDone_) {
          close();
        } else {
          waitRead();
        }
        break;
      }
    }
    const std::size_t end = http::findHeadEnd(buffer_, scanFrom_);
    if (end == std::string::npos) {
      scanFrom_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
      if (peerDone_ || buffer_.size() > http::kHeadLimit) {
        close();
        break;
      }
      waitRead();
      break;
    }
    if (server_->onHead) server_->onHead();
    http::RequestHead head = http::parseHead(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 4);
    scanFrom_ = 0;
    if (head.bodyLength > http::kHeadLimit) {
      close();
      break;
    }
    if (head.bodyLengthUnknown) {
      closeAfterReply_ = true;
    } else {
      skip_ = head.bodyLength;
    }
    if (buffer_.capacity() > http::kReadSize && buffer_.empty()) buffer_.shrink_to_fit();
    headClock_ = server_->loop_.now();
    awaitingReply_ = true;
    server_->dispatch(self, head);
  } while (again_);
  processing_ = false;
}

void Connection::reply(bool authorized, std::string_view body) {
  if (!awaitingReply_ || mode != Mode::http) return;
  replyWith(http::replyHead(authorized, body.size()), body);
}

void Connection::replyWith(std::string_view head, std::string_view body) {
  if (!awaitingReply_ || mode != Mode::http) return;
  awaitingReply_ = false;
  if (closed_) return;
  send(head, body);
}

void Connection::replyUnavailable(std::string_view body) {
  replyWith(http::jsonHead("503 Service Unavailable", body.size()), body);
}

void Connection::streamWrite(std::string_view first, std::string_view second) {
  if (closed_ || failed) return;
  if (outbox_.size() + sending_.size() > kOutboxLimit) {
    failed = true;
    return;
  }
  send(first, second);
}

void Connection::watchPeer() { waitRead(); }

void Connection::send(std::string_view first, std::string_view second) {
  if (writing_) {
    // Behind the write under way; it sends these when it completes.
    outbox_.append(first);
    outbox_.append(second);
    return;
  }
  // Most replies fit the socket buffer: one gathered write, finished before this returns.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  boost::system::error_code error;
  const std::size_t sent = socket_.send(buffers, 0, error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) return written(false);
  const std::size_t total = first.size() + second.size();
  if (!error && sent == total) return written(true);
  const std::size_t done = error ? 0 : sent;
  if (done < first.size()) {
    outbox_.append(first.substr(done));
    outbox_.append(second);
  } else {
    outbox_.append(second.substr(done - first.size()));
  }
  flush();
}

void Connection::flush() {
  // The bytes in flight move aside: lines queued meanwhile must neither move them nor be dropped with them.
  writing_ = true;
  sending_ = std::move(outbox_);
  outbox_.clear();
  asio::async_write(socket_, asio::buffer(sending_),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                      self->writing_ = false;
                      self->sending_.clear();
                      self->sending_.shrink_to_fit();
                      self->written(!error);
                    });
}

void Connection::written(bool ok) {
  if (mode == Mode::stream) {
    if (!ok) failed = true;
    // Lines written while the socket was busy went to the outbox; send them now.
    if (ok && !outbox_.empty() && !writing_ && !closed_) flush();
    return;
  }
  if (!ok || peerDone_ || closeAfterReply_) return close();
  // Going back to reading waits until the current event is done: one change answers thousands of parked polls,
  // and every reply goes out before any connection is re-armed.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
}

}  // namespace server_detail

using server_detail::Connection;

namespace {

Server* installedServer = nullptr;

// Descriptors kept back for everything else the program opens (MIDI, the key store, the relay...).
constexpr std::size_t kDescriptorReserve = 64;
// More connections than any household of watches and browsers needs.
constexpr std::size_t kConnectionCeiling = 4096;

std::size_t openFileSoftLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kConnectionCeiling * 2;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Sixteen hexadecimal digits; unique enough to tell one start from the next, and no secret.
std::string newRunId() {
  std::random_device source;
  std::uint64_t value = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (char& c : text) {
    c = digits[value & 15];
    value >>= 4;
  }
  return text;
}

std::size_t connectionLimitFor(std::size_t softLimit) {
  const std::size_t room = softLimit > 2 * kDescriptorReserve ? softLimit - kDescriptorReserve : softLimit / 2;
  return std::clamp<std::size_t>(room, 16, kConnectionCeiling);
}

// Dead peers (a watch that left the network) are found by the kernel and their sockets freed.
void keepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  kestrova::keepAlive(fd, 30, 10, 3);
  limitUnacknowledged(fd, 60000);
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Server::Server(MainLoop& loop, Controller& controller, PairingQuestion* pairing, std::function<std::string()> key)
    : connectionLimit(connectionLimitFor(openFileSoftLimit())),
      controller(controller),
      run(newRunId()),
      loop_(loop),
      pairing_(pairing),
      keySource_(std::move(key)),
      scratch_(http::kReadSize) {
  // An IPv4 peer on the dual-stack socket is named as IPv4: that is the address a person knows it by.
  peerHost = [](const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
  };
  notice = [](std::string_view line) { std::cerr << line << std::endl; };
}

Server::~Server() {
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  const auto open = connections_;
  connections_.clear();
  for (Connection* connection : open) connection->close();
  if (ticker) ticker->cancel();
  if (sweeper_) sweeper_->cancel();
}

Server& Server::shared() {
  assert(installedServer && "Server::install must run first");
  return *installedServer;
}

void Server::install(Server* server) { installedServer = server; }

std::uint16_t Server::port() {
  static const std::uint16_t value = http::listeningPort(std::getenv("KESTROVA_PORT"));
  return value;
}

bool Server::isLoopback(const tcp::endpoint& peer) { return http::isLoopbackHost(peer.address().to_string()); }

std::optional<std::string> Server::ipv4() { return chooseIPv4(listInterfaces(), defaultRouteInterface()); }

const std::string& Server::sharedKey() {
  // Asked before the key store has answered, the source could only give an empty key, and that would be kept.
  static const std::string unknown;
  if (!keyKnown()) return unknown;
  if (!key_) key_ = keySource_ ? keySource_() : SharedKey::key();
  return *key_;
}

void Server::keyChanged() { key_.reset(); }

void Server::start() {
  attach();
  if (listening()) return;
  raiseOpenFileLimit();
  connectionLimit = connectionLimitFor(openFileSoftLimit());
  if (!listen(port())) return;
  // Fetch the key now, while starting, rather than making the first watch request wait for the key store.
  if (keyKnown()) sharedKey();
}

bool Server::keyKnown() const { return !keyReady || keyReady(); }

bool Server::listen(std::uint16_t portNumber) {
  if (listening()) return true;
  boost::system::error_code error;
  // One dual-stack socket takes IPv6 and IPv4; where IPv6 is missing, IPv4 alone.
  auto v6 = std::make_unique<tcp::acceptor>(loop_.io());
  bool dualStack = false;
  v6->open(tcp::v6(), error);
  if (!error) {
    v6->set_option(tcp::acceptor::reuse_address(true), error);
    boost::system::error_code v6only;
    v6->set_option(asio::ip::v6_only(false), v6only);
    dualStack = !v6only;
    v6->bind(tcp::endpoint(asio::ip::address_v6::any(), portNumber), error);
    if (!error) v6->listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      acceptors_.push_back(std::move(v6));
    } else if (error == asio::error::address_in_use) {
      acceptors_.clear();
    }
  }
  if (error != asio::error::address_in_use && !dualStack) {
    const std::uint16_t v4Port = acceptors_.empty() ? portNumber : acceptors_.front()->local_endpoint().port();
    auto v4 = std::make_unique<tcp::acceptor>(loop_.io());
    boost::system::error_code v4Error;
    v4->open(tcp::v4(), v4Error);
    if (!v4Error) v4->set_option(tcp::acceptor::reuse_address(true), v4Error);
    if (!v4Error) v4->bind(tcp::endpoint(asio::ip::address_v4::any(), v4Port), v4Error);
    if (!v4Error) v4->listen(asio::socket_base::max_listen_connections, v4Error);
    if (!v4Error) {
      acceptors_.push_back(std::move(v4));
      error = {};
    } else if (acceptors_.empty()) {
      error = v4Error;
    }
  }
  if (acceptors_.empty()) {
    std::ostringstream line;
    line << "Kestrova Link: cannot listen on port " << portNumber << " ("
         << (error == asio::error::address_in_use ? std::string("already in use") : error.message())
         << "); running without the watch server. Set KESTROVA_PORT to a free port.";
    notice(line.str());
    return false;
  }
  for (auto& acceptor : acceptors_) accept(*acceptor);
  return true;
}

std::optional<std::uint16_t> Server::boundPort() const {
  if (acceptors_.empty()) return std::nullopt;
  boost::system::error_code error;
  const auto endpoint = acceptors_.front()->local_endpoint(error);
  if (error) return std::nullopt;
  return endpoint.port();
}

std::string Server::listeningText() const {
  std::string text;
  for (const auto& acceptor : acceptors_) {
    boost::system::error_code error;
    const auto endpoint = acceptor->local_endpoint(error);
    if (error) continue;
    if (!text.empty()) text += " and ";
    std::ostringstream piece;
    piece << endpoint;  // "[::]:47833" or "0.0.0.0:47833"
    text += piece.str();
  }
  return text;
}

void Server::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(
      [this, &acceptor, token = lifetime_.token()](const boost::system::error_code& error, tcp::socket socket) {
        if (token.expired() || error == asio::error::operation_aborted) return;
        if (!error) {
          serve(std::move(socket));
          accept(acceptor);
          return;
        }
        // Out of descriptors and the like: try again a little later rather than spin.
        loop_.after(0.1, lifetime_.guard([this, &acceptor] {
          if (acceptor.is_open()) accept(acceptor);
        }));
      });
}

void Server::serve(tcp::socket socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;
  const tcp::endpoint local = socket.local_endpoint(error);
  if (error) return;
  std::string host = peerHost(peer);
  const bool loopback = http::isLoopbackHost(host);
  // Room for the newcomer is made by closing the oldest connections that never showed the key; this machine's
  // and keyed peers' connections are never closed for it.
  if (!loopback) {
    const auto counted = unkeyedPerPeer_.find(host);
    if (counted != unkeyedPerPeer_.end() && counted->second >= peerLimit) closeOldestUnkeyed(&host);
  }
  if (open_ >= connectionLimit && !closeOldestUnkeyed(nullptr) && !loopback) {
    socket.close(error);
    return;
  }
  socket.non_blocking(true, error);
  socket.set_option(tcp::no_delay(true), error);
  keepAlive(socket);
  auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(host), loopback, local.port());
  if (!loopback) {
    unkeyed_.push_back(connection.get());
    connection->unkeyedAt = std::prev(unkeyed_.end());
    connection->unkeyedListed = true;
    ++unkeyedPerPeer_[connection->host];
  }
  startSweep();
  connection->process();
}

bool Server::closeOldestUnkeyed(const std::string* host) {
  for (Connection* connection : unkeyed_) {
    if (host && connection->host != *host) continue;
    connection->close();  // leaves the list
    return true;
  }
  return false;
}

void Server::forgetUnkeyed(Connection* connection) {
  if (!connection->unkeyedListed) return;
  connection->unkeyedListed = false;
  unkeyed_.erase(connection->unkeyedAt);
  const auto counted = unkeyedPerPeer_.find(connection->host);
  if (counted != unkeyedPerPeer_.end() && --counted->second == 0) unkeyedPerPeer_.erase(counted);
}

void Server::startSweep() {
  if (sweeper_ && sweeper_->active()) return;
  auto handle = std::make_shared<Repeating>();
  *handle = loop_.every(sweepInterval, [this, token = lifetime_.token(), handle] {
    if (token.expired()) return handle->cancel();
    sweep();
  });
  sweeper_ = *handle;
}

void Server::sweep() {
  const double now = loop_.now();
  std::vector<Connection*> overdue;
  bool running = false;
  for (Connection* connection : connections_) {
    if (connection->headOverdue(now, headTimeout)) {
      overdue.push_back(connection);
    } else if (connection->headClockRuns()) {
      running = true;
    }
  }
  for (Connection* connection : overdue) connection->close();
  if (!running && sweeper_) {
    sweeper_->cancel();
    sweeper_.reset();
  }
}

void Server::dispatch(const std::shared_ptr<Connection>& connection, const http::RequestHead& head) {
  if (!connection->loopback && head.agent) lastAgent = *head.agent;
  // A right key admits from anywhere. Without one, only this machine's own programs are trusted: a web page in a
  // browser here reaches loopback too, but says where it comes from.
  // The page's files hold nothing of the DAW: anybody may load them, to pair with the button they show.
  if (auto page = web::pageReply(head)) return connection->replyWith(page->head, page->body);
  const bool local = connection->loopback && http::cameFromThisMachine(head, connection->localPort);
  if (local && deviceRoute(connection, head)) return;
  if (!local) {
    // Until the key store has answered, a key cannot be checked: say so, rather than ask the watch to pair again.
    if (head.key && !keyKnown()) return connection->replyUnavailable(http::kKeyNotReadyBody);
    bool keyed = head.key && http::keyMatches(head.key, sharedKey());
    if (!keyed && head.key && devices && devices->find(*head.key)) {
      keyed = true;
      devices->seen(*head.key, static_cast<std::int64_t>(loop_.wallNow()));
    }
    if (!keyed) {
      if (pageMayAskToPair(head)) return pairFromPage(connection, head);
      return connection->reply(false, http::kRefusalBody);
    }
  }
  if (!connection->trusted) {
    connection->trusted = true;
    forgetUnkeyed(connection.get());
  }
  if (std::string_view(head.target).starts_with(kLevelsPrefix)) return streamLevels(connection);
  // The router learns where a pairing question comes from; the relay's requests come from nowhere it can name.
  askerAddress_ = connection->host;
  request(head.method, head.target, [connection](std::string_view body) { connection->reply(true, body); });
  askerAddress_.reset();
}

}  // namespace kestrova
