/*
 * Carries the relay's traffic over Boost.Beast, as long-lived WebSockets and single POSTs, each
 * over plain TCP or TLS. open() and post() parse the address, pick the matching template variant
 * and post its start() to the io_context. Each object then drives itself from handler to handler:
 * resolve, connect, TLS if used, then the WebSocket handshake and read loop, or one request and
 * its answer. Handlers of pending operations own their object. The state has no locks, so calls
 * must come from the thread running the io_context.
 */
#include "relay/beast_transport.h"

#include "common/tls_context.h"
#include "platform/tcp_options.h"
#include "relay/relay_address.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <type_traits>

namespace kestrova {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Set once before the TCP connect, so connect and TLS handshake share these 30 seconds; the
// WebSocket handshake gets a fresh 30 through limits.handshake_timeout.
constexpr auto connectLimit = std::chrono::seconds(30);
// A backstop only: the relay gives up on a POST after 10 seconds of its own time.
constexpr auto postLimit = std::chrono::seconds(15);
constexpr const char* userAgent = "Kestrova Link/" KESTROVA_VERSION;

using TlsStream = ssl::stream<beast::tcp_stream>;

template <class Next>
constexpr bool isTls = std::is_same_v<Next, TlsStream>;

template <class Next>
Next makeNext(asio::io_context& io, ssl::context& tls) {
  if constexpr (isTls<Next>) {
    return Next(io, tls);
  } else {
    (void)tls;
    return Next(io);
  }
}

// SNI (names only: an address is never sent as a server name) and the check that the certificate is for this host.
bool prepareTls(TlsStream& stream, const RelayEndpoint& endpoint) {
  if (!endpoint.hostIsAddress && SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) != 1) {
    return false;
  }
  // Without verify_peer a client handshake would succeed whatever the certificate check says, the
  // host name check below included.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  return true;
}

// One WebSocket to the relay. Sends queue until the socket opens and go out one at a time.
template <class Next>
class Socket final : public RelaySocket, public std::enable_shared_from_this<Socket<Next>> {
 public:
  Socket(asio::io_context& io, std::shared_ptr<ssl::context> tls, RelayEndpoint endpoint, Events events)
      : tls_(std::move(tls)),
        endpoint_(std::move(endpoint)),
        events_(std::move(events)),
        resolver_(io),
        ws_(makeNext<Next>(io, *tls_)) {}

  void start() {
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = this->shared_from_this()](error_code error, tcp::resolver::results_type found) {
                              if (error) return self->fail();
                              self->connect(found);
                            });
  }

  void send(std::string text, std::function<void(bool)> done) override {
    if (over_) {
      if (done) asio::post(resolver_.get_executor(), [done] { done(false); });
      return;
    }
    outgoing_.push_back({std::move(text), std::move(done)});
    // Beast permits one message write at a time. Before the socket is open the message just waits,
    // and handshake() starts the queue.
    if (open_ && !writing_) writeNext();
  }

  // pinging_ covers only the writing of the frame, as Beast permits one ping at a time; the answer
  // arrives separately, through the control callback. A ping asked for before the socket opens, or
  // during another, is dropped.
  void ping() override {
    if (!open_ || over_ || pinging_) return;
    pinging_ = true;
    ws_.async_ping({}, [self = this->shared_from_this()](error_code error) {
      self->pinging_ = false;
      if (error) self->fail();
    });
  }

  // Ends the socket without a failed event, since events_ is cleared. Queued sends still get
  // done(false), posted to the loop; a write already under way reports its own result.
  void cancel() override {
    if (over_) return;
    over_ = true;
    events_ = {};
    failQueued();
    resolver_.cancel();
    if (open_ && !pinging_) {  // one control frame at a time: with a ping under way, just close
      ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                      [self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

 private:
  void connect(const tcp::resolver::results_type& found) {
    // cancel() may have run before start() or after the lookup's handler was queued, when
    // resolver_.cancel() has nothing left to stop.
    if (over_) return;
    beast::get_lowest_layer(ws_).expires_after(connectLimit);
    beast::get_lowest_layer(ws_).async_connect(found, [self = this->shared_from_this()](error_code error, auto) {
      if (error || self->over_) return self->fail();
      // A reply longer than one segment must not wait for the relay's delayed acknowledgement (Nagle).
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
      // Data the relay never acknowledges ends the connection within a minute, not after the kernel's 15.
      limitUnacknowledged(beast::get_lowest_layer(self->ws_).socket().native_handle(), 60 * 1000);
      if constexpr (isTls<Next>) {
        if (!prepareTls(self->ws_.next_layer(), self->endpoint_)) return self->fail();
        self->ws_.next_layer().async_handshake(ssl::stream_base::client, [self](error_code error) {
          if (error || self->over_) return self->fail();
          self->handshake();
        });
      } else {
        self->handshake();
      }
    });
  }

  void handshake() {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time limits from here on
    websocket::stream_base::timeout limits{};
    // Beast applies this limit to the closing handshake too, so it also bounds the async_close
    // that cancel() starts.
    limits.handshake_timeout = connectLimit;
    // No idle limit here: Relay::watch() measures the silence itself, pings a quiet link and drops
    // one that stays quiet.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::user_agent, userAgent); }));
    // 1 << 20 is 1,048,576 bytes; a longer message fails the read, and fail() then ends the whole
    // connection.
    ws_.read_message_max(BeastRelayTransport::largestMessage);
    // Beast calls this from within a read, so pongs are noticed only while read() keeps one
    // pending. The pointer is weak because ws_ stores the callback: a shared one would make the
    // socket own itself and never be freed.
    ws_.control_callback(
        [weak = std::weak_ptr<Socket>(this->shared_from_this())](websocket::frame_type kind, beast::string_view) {
          const auto self = weak.lock();
          if (self && kind == websocket::frame_type::pong && !self->over_ && self->events_.pong) self->events_.pong();
        });
    ws_.async_handshake(endpoint_.hostHeader, endpoint_.target, [self = this->shared_from_this()](error_code error) {
      if (error || self->over_) return self->fail();
      // Set before opened() so that a send() made inside that event starts writing at once. The
      // event may also cancel the socket or leave a write running, hence the checks after it.
      self->open_ = true;
      if (self->events_.opened) self->events_.opened();
      if (self->over_) return;
      if (!self->outgoing_.empty() && !self->writing_) self->writeNext();
      self->read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code error, std::size_t) {
      if (error || self->over_) return self->fail();
      std::string message = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would arrive with this
      // one in front of it.
      self->buffer_.consume(self->buffer_.size());
      if (self->ws_.got_text()) {
        if (self->events_.text) self->events_.text(std::move(message));
      } else if (self->events_.data) {
        self->events_.data();
      }
      if (!self->over_) self->read();
    });
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    // The buffer only points at the front entry's string, so that entry must stay in place until
    // the handler runs; push_back on a deque does not move it.
    ws_.async_write(asio::buffer(outgoing_.front().text),
                    [self = this->shared_from_this()](error_code error, std::size_t) {
                      self->writing_ = false;
                      if (self->outgoing_.empty()) return;  // failed and emptied meanwhile
                      auto done = std::move(self->outgoing_.front().done);
                      self->outgoing_.pop_front();
                      if (done) done(!error);
                      if (error) return self->fail();
                      if (!self->over_ && !self->outgoing_.empty()) self->writeNext();
                    });
  }

  void failQueued() {
    // A write under way keeps its buffer until it completes; everything behind it fails now.
    std::deque<Outgoing> failed;
    // Takes from the back and puts in front, which keeps the sending order. With A being written
    // and B, C behind it, C then B are taken, failed becomes B, C, and A stays.
    while (outgoing_.size() > (writing_ ? 1u : 0u)) {
      failed.push_front(std::move(outgoing_.back()));
      outgoing_.pop_back();
    }
    for (auto& message : failed) {
      if (message.done) asio::post(resolver_.get_executor(), [done = std::move(message.done)] { done(false); });
    }
  }

  // Takes effect once: over_ turns away the handlers of other operations that closing the socket
  // makes fail. As the queued done(false) calls are posted, failed() runs before them.
  void fail() {
    if (over_) return;
    over_ = true;
    failQueued();
    Events events = std::move(events_);
    events_ = {};
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (events.failed) events.failed();
  }

  struct Outgoing {
    std::string text;
    std::function<void(bool)> done;
  };

  // Must stay declared before ws_, because members are built in this order and ws_ is made from
  // *tls_.
  std::shared_ptr<ssl::context> tls_;
  RelayEndpoint endpoint_;
  Events events_;
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool over_ = false;
};

// One POST: connect, send, read the whole answer, close.
template <class Next>
class Post final : public RelayPost, public std::enable_shared_from_this<Post<Next>> {
 public:
  using Done = std::function<void(std::optional<std::string>)>;

  Post(asio::io_context& io, std::shared_ptr<ssl::context> tls, RelayEndpoint endpoint, std::string body, Done done)
      : tls_(std::move(tls)),
        endpoint_(std::move(endpoint)),
        done_(std::move(done)),
        resolver_(io),
        stream_(makeNext<Next>(io, *tls_)) {
    request_.method(http::verb::post);
    request_.target(endpoint_.target);
    request_.version(11);
    request_.set(http::field::host, endpoint_.hostHeader);
    request_.set(http::field::user_agent, userAgent);
    request_.set(http::field::content_type, "application/json");
    request_.keep_alive(false);
    request_.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the line that sets the body.
    request_.prepare_payload();
    parser_.body_limit(BeastRelayTransport::largestMessage);
  }

  void start() {
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = this->shared_from_this()](error_code error, tcp::resolver::results_type found) {
                              if (error || !self->done_) return self->finish(std::nullopt);
                              self->connect(found);
                            });
  }

  // Drops done_ uncalled, so the caller must settle its own wait, as Relay::post() does on its
  // timeout. An empty done_ also tells the handlers to stop.
  void cancel() override {
    done_ = nullptr;
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  void connect(const tcp::resolver::results_type& found) {
    // Set once, so connect, TLS, request and answer share one budget of 15 seconds; when it runs
    // out the pending step fails and the caller gets nothing.
    beast::get_lowest_layer(stream_).expires_after(postLimit);
    beast::get_lowest_layer(stream_).async_connect(found, [self = this->shared_from_this()](error_code error, auto) {
      if (error || !self->done_) return self->finish(std::nullopt);
      if constexpr (isTls<Next>) {
        if (!prepareTls(self->stream_, self->endpoint_)) return self->finish(std::nullopt);
        self->stream_.async_handshake(ssl::stream_base::client, [self](error_code error) {
          if (error || !self->done_) return self->finish(std::nullopt);
          self->write();
        });
      } else {
        self->write();
      }
    });
  }

  void write() {
    http::async_write(stream_, request_, [self = this->shared_from_this()](error_code error, std::size_t) {
      if (error || !self->done_) return self->finish(std::nullopt);
      http::async_read(self->stream_, self->buffer_, self->parser_, [self](error_code error, std::size_t) {
        if (error) return self->finish(std::nullopt);
        // The HTTP status is not examined: the body of an error answer is handed on like any
        // other.
        self->finish(std::move(self->parser_.get().body()));
      });
    });
  }

  void finish(std::optional<std::string> response) {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    // Moved out and cleared before the call, so done runs at most once, even if it calls cancel()
    // or a late handler ends up here.
    if (auto done = std::move(done_)) {
      done_ = nullptr;
      done(std::move(response));
    }
  }

  std::shared_ptr<ssl::context> tls_;
  RelayEndpoint endpoint_;
  Done done_;
  tcp::resolver resolver_;
  Next stream_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  beast::flat_buffer buffer_;
};

// Refuses everything: for an address that does not parse. Its one event comes after open() returns.
class FailedSocket final : public RelaySocket {
 public:
  void send(std::string, std::function<void(bool)> done) override {
    // Runs inside send(), whereas Socket posts its refusal to the loop.
    if (done) done(false);
  }
  void ping() override {}
  void cancel() override {}
};

}  // namespace

// Sockets and posts hold this TLS context by shared_ptr, so one that outlives the transport keeps
// it alive.
BeastRelayTransport::BeastRelayTransport(asio::io_context& io, const std::string& caFile)
    : io_(io), tls_(std::make_shared<ssl::context>(tlsClientContext())) {
  error_code error;
  if (!caFile.empty()) {
    tls_->load_verify_file(caFile, error);
    // Recorded rather than thrown: Relay's constructor reads problem() and keeps the relay off
    // with this text as the reason.
    if (error) problem_ = "the CA file " + caFile + " named in KESTROVA_RELAY_CA cannot be read";
  }
}

BeastRelayTransport::~BeastRelayTransport() = default;

std::shared_ptr<RelaySocket> BeastRelayTransport::open(const std::string& url, RelaySocket::Events events) {
  std::optional<RelayEndpoint> endpoint = relayEndpoint(url);
  if (!endpoint) {
    auto failed = std::make_shared<FailedSocket>();
    // Posted because the caller needs the returned socket first: Relay::connect() sets taskId_
    // after open() returns, and dropped() ignores an id that is not the current one.
    if (events.failed) asio::post(io_, std::move(events.failed));
    return failed;
  }
  auto start = [this](auto socket) {
    asio::post(io_, [socket] { socket->start(); });
    return socket;
  };
  if (endpoint->tls)
    return start(std::make_shared<Socket<TlsStream>>(io_, tls_, std::move(*endpoint), std::move(events)));
  return start(std::make_shared<Socket<beast::tcp_stream>>(io_, tls_, std::move(*endpoint), std::move(events)));
}

std::shared_ptr<RelayPost> BeastRelayTransport::post(const std::string& url, std::string body,
                                                     std::function<void(std::optional<std::string>)> done) {
  std::optional<RelayEndpoint> endpoint = relayEndpoint(url);
  if (!endpoint) {
    asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    // There is nothing to cancel, so callers must expect a null pointer; done(nullopt) still comes
    // through the loop.
    return nullptr;
  }
  auto start = [this](auto post) {
    asio::post(io_, [post] { post->start(); });
    return post;
  };
  if (endpoint->tls) {
    return start(std::make_shared<Post<TlsStream>>(io_, tls_, std::move(*endpoint), std::move(body), std::move(done)));
  }
  return start(
      std::make_shared<Post<beast::tcp_stream>>(io_, tls_, std::move(*endpoint), std::move(body), std::move(done)));
}

}  // namespace kestrova
