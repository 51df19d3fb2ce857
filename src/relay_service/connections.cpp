#include "relay_service/connections.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <type_traits>

namespace kestrova::relay_service {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// The computer's end of its channel.
template <class Stream>
class ComputerSession final : public ComputerLink, public std::enable_shared_from_this<ComputerSession<Stream>> {
 public:
  ComputerSession(Stream&& stream, std::string channel, ConnectionContext context)
      : ws_(std::move(stream)), channel_(std::move(channel)), context_(std::move(context)) {}

  void accept(http::request<http::string_body> request) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    // The computer pings every 25 s; a connection silent for longer than the idle limit is dead.
    timeout.idle_timeout = context_.limits.idleTimeout;
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(context_.limits.maxMessage);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
      if (error || self->context_.alive.expired()) return;
      self->context_.hub.attach(self->channel_, self);
      self->read();
    });
  }

  void send(std::string text) override {
    if (closing_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

  void replace() override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "replaced by a newer connection"),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (self->context_.alive.expired()) return;
      if (error) {
        // A message over the limit ends here too: Beast closes the connection with "message too big" (1009).
        self->context_.hub.detach(self->channel_, self.get());
        return;
      }
      if (self->ws_.got_text()) {
        const auto data = self->buffer_.cdata();
        self->context_.hub.fromComputer(self->channel_, self.get(),
                                        std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void write() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) {
                        self->queue_.clear();
                        return;  // the read side notices the broken connection and detaches
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<Stream> ws_;
  std::string channel_;
  ConnectionContext context_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(std::string client, ConnectionContext context, Args&&... args)
      : stream_(std::forward<Args>(args)...), client_(std::move(client)), context_(std::move(context)) {}

  void start() {
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (!error) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.limits.maxHead));
    parser_->body_limit(context_.limits.maxBody);
    beast::get_lowest_layer(stream_).expires_after(context_.limits.idleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

  void onRead(beast::error_code error) {
    if (context_.alive.expired()) return;
    if (error == http::error::header_limit) return refuse(431, "request head too large");
    if (error == http::error::body_limit) return refuse(413, "request body too large");
    if (error) {
      // A parse error gets a clear answer; a closed or idle connection just ends.
      if (error.category() == http::make_error_code(http::error::bad_method).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message)
        return refuse(400, "malformed request");
      return shutdown();
    }
    request_ = parser_->release();
    if (websocket::is_upgrade(request_)) return upgrade();
    Request request{std::string(request_.method_string()), std::string(request_.target()), request_.body(),
                    clientAddress()};
    context_.routes.handle(request, [self = this->shared_from_this()](WatchReply reply) {
      self->write(std::move(reply), self->request_.keep_alive());
    });
  }

  // Behind a reverse proxy on the same machine, the client is the last address the proxy added.
  std::string clientAddress() const {
    boost::system::error_code error;
    const auto peer = boost::asio::ip::make_address(client_, error);
    if (!error && peer.is_loopback()) {
      const auto forwarded = request_.find("X-Forwarded-For");
      if (forwarded != request_.end()) {
        std::string_view list = forwarded->value();
        const std::size_t comma = list.rfind(',');
        std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
        while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
        while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
        if (!last.empty()) return std::string(last);
      }
    }
    return client_;
  }

  void upgrade() {
    const auto channel = Routes::computerChannel(request_.target());
    if (!channel) {
      ++context_.metrics.absent;
      return write(errorReply(503, "computer not connected"), false);
    }
    beast::get_lowest_layer(stream_).expires_never();
    std::make_shared<ComputerSession<Stream>>(std::move(stream_), *channel, context_)->accept(std::move(request_));
  }

  void refuse(unsigned status, std::string_view text) {
    ++context_.metrics.rejected;
    write(errorReply(status, text), false);
  }

  void write(WatchReply reply, bool keepAlive) {
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                        request_.version() ? request_.version() : 11);
    response->set(http::field::server, "kestrova-relay");
    response->set(http::field::content_type, reply.contentType);
    response->set(http::field::cache_control, "no-store");
    if (reply.retryAfter.count() > 0) response->set(http::field::retry_after, std::to_string(reply.retryAfter.count()));
    if (request_.method() != http::verb::head) response->body() = std::move(reply.body);
    response->keep_alive(keepAlive);
    response->prepare_payload();
    if (request_.method() == http::verb::head) response->body().clear();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                        if (error) return;
                        if (!keepAlive) return self->shutdown();
                        self->read();
                      });
  }

  void shutdown() {
    if constexpr (isTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { beast::get_lowest_layer(self->stream_).close(); });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  // Reads what the client still sends (the rest of a refused body) until it closes, so that closing our end
  // does not reset the connection before the client has read the answer. Bounded in time.
  void drain() {
    if (!drainBuffer_) {
      drainBuffer_ = std::make_unique<char[]>(kDrainChunk);
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    }
    stream_.async_read_some(boost::asio::buffer(drainBuffer_.get(), kDrainChunk),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              if (!error) self->drain();
                            });
  }

  Stream stream_;
  std::string client_;
  ConnectionContext context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  static constexpr std::size_t kDrainChunk = 16 * 1024;
  std::unique_ptr<char[]> drainBuffer_;
};

}  // namespace

void serveConnection(tcp::socket socket, boost::asio::ssl::context* tls, ConnectionContext context) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  socket.set_option(tcp::no_delay(true), error);
  std::string client = peer.address().to_string();
  if (tls) {
    std::make_shared<HttpSession<TlsStream>>(std::move(client), std::move(context), std::move(socket), *tls)->start();
  } else {
    std::make_shared<HttpSession<PlainStream>>(std::move(client), std::move(context), std::move(socket))->start();
  }
}

}  // namespace kestrova::relay_service
