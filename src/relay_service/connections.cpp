#include "relay_service/connections.h"

#include "relay_service/client_address.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/range/iterator_range.hpp>

#include <array>
#include <list>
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

// Where the start of a computer's message lands: as much as Beast takes from the socket at once. One per thread
// running a node, as every use ends before its loop goes on.
std::array<char, 1536>& messageScratch() {
  thread_local std::array<char, 1536> scratch;
  return scratch;
}

// The computer's end of its channel.
template <class Stream>
class ComputerSession final : public ComputerLink, public std::enable_shared_from_this<ComputerSession<Stream>> {
 public:
  ComputerSession(Stream&& stream, std::string channel, ConnectionContext context, TableTicket ticket)
      : ws_(std::move(stream)),
        channel_(std::move(channel)),
        context_(std::move(context)),
        ticket_(std::move(ticket)) {}

  void accept(http::request<http::string_body> request) {
    if (auto* table = ticket_.table()) {
      table->rebind(ticket_.id(), [weak = std::weak_ptr<ComputerSession>(this->shared_from_this())] {
        if (const auto self = weak.lock()) self->close();
      });
    }
    // The table keeps the handshake and idle deadlines; Beast's own bounds only the closing handshake.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = context_.limits.headTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(context_.limits.maxUnsolicited);
    // What is read at once must never wait (see readStarted).
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().non_blocking(true, ignored);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
      if (error || self->context_.alive.expired()) return;
      if (auto* table = self->ticket_.table())
        table->setPhase(self->ticket_.id(), ConnectionTable::Phase::computer, self->context_.clock.now());
      self->context_.hub.attach(self->channel_, self);
      self->read();
    });
  }

  void send(std::string text) override {
    if (closing_) return;
    if (queuedBytes_ + text.size() > context_.limits.maxSendQueue) return close();  // it does not read: drop it
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

  void replace() override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "replaced by a newer connection"),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  void goAway() override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "this relay node is restarting"),
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  void expectReplies(bool expecting) override {
    // Only a reply that a request waits for may be large; anything else the computer says is a ping.
    expecting_ = expecting;
    ws_.read_message_max(expecting ? context_.limits.maxMessage : context_.limits.maxUnsolicited);
    // The allowance for a large message ends with the last deadline it could answer: one still arriving (or
    // waiting for its share of the node's memory) now has nobody to go to.
    if (!expecting && (hold_ || waitingForBudget_)) close();
  }

 private:
  void close() {
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // An idle computer holds no read buffer: the read waiting on it asks for no bytes and ends once a message has
  // begun to arrive. What Beast has already taken from the socket is then copied out at once, without a turn of the
  // loop: a keep-alive or an ordinary reply is whole by then. Only a longer message is gathered in buffer_, which is
  // given back once the message has been handled.
  void read() {
    // Empty, but at a real address: Beast copies nothing there, yet a null one trips its text check.
    ws_.async_read_some(boost::asio::buffer(messageScratch().data(), 0),
                        [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          if (!self->readFailed(error)) self->readStarted();
                        });
  }

  void readStarted() {
    auto& scratch = messageScratch();
    std::size_t size = 0;
    if (!ws_.is_message_done() && !closing_) {
      // A message under way has bytes waiting in Beast's buffer: this copies them and never waits for the socket.
      // The socket is non-blocking, so even the closing of a connection that sent bad text does not wait either.
      beast::error_code error;
      size = ws_.read_some(boost::asio::buffer(scratch), error);
      if (readFailed(error)) return;
    }
    if (ws_.is_message_done()) return handle(std::string_view(scratch.data(), size));
    buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(size), boost::asio::buffer(scratch.data(), size)));
    if (!expecting_) return readRest();  // it may not grow past the small limit
    // A message that may grow large takes its share of the node's allowance first; until then it stays unread.
    waitingForBudget_ = true;
    context_.budget->whenAvailable(
        context_.limits.maxMessage,
        [weak = std::weak_ptr<ComputerSession>(this->shared_from_this())](MemoryBudget::Hold hold) {
          const auto self = weak.lock();
          if (!self || !self->waitingForBudget_ || self->context_.alive.expired()) return;  // given back here
          self->waitingForBudget_ = false;
          self->hold_ = std::move(hold);
          self->readRest();
        });
  }

  void readRest() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (self->readFailed(error)) return;
      const auto data = self->buffer_.cdata();
      self->handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
    });
  }

  bool readFailed(beast::error_code error) {
    if (context_.alive.expired()) return true;
    if (!error) return false;
    // A message over the limit ends here too: Beast closes the connection with "message too big" (1009).
    context_.hub.detach(channel_, this, error == websocket::error::message_too_big);
    return true;
  }

  void handle(std::string_view message) {
    if (auto* table = ticket_.table()) table->heard(ticket_.id(), context_.clock.now());
    auto hold = std::move(hold_);  // goes with the reply, until it has been written to its watch
    if (ws_.got_text() && context_.hub.fromComputer(channel_, this, message, std::move(hold))) {
      if (auto* table = ticket_.table()) table->used(ticket_.id());
    }
    buffer_ = beast::flat_buffer();
    read();
  }

  void write() {
    ws_.text(true);
    if (auto* table = ticket_.table()) table->writing(ticket_.id(), true, context_.clock.now());
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) {
                        self->queue_.clear();
                        self->queuedBytes_ = 0;
                        return;  // the read side notices the broken connection and detaches
                      }
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) return self->write();
                      if (auto* table = self->ticket_.table())
                        table->writing(self->ticket_.id(), false, self->context_.clock.now());
                    });
  }

  websocket::stream<Stream> ws_;
  std::string channel_;
  ConnectionContext context_;
  TableTicket ticket_;
  beast::flat_buffer buffer_;
  std::list<std::string> queue_;  // unlike a deque, holds no memory while empty
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool expecting_ = false;
  bool waitingForBudget_ = false;
  MemoryBudget::Hold hold_;  // the share of the message arriving now
};

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(boost::asio::ip::address peer, ConnectionContext context, Args&&... args)
      : stream_(std::forward<Args>(args)...), peer_(peer), context_(std::move(context)) {}

  void admitted(TableTicket ticket) { ticket_ = std::make_unique<TableTicket>(std::move(ticket)); }

  // Closed by the table: a deadline passed, or room was needed.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void start() {
    if constexpr (isTls<Stream>) {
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
    phase(ConnectionTable::Phase::busy);
    Request request;
    request.method = std::string(request_.method_string());
    request.target = std::string(request_.target());
    request.body = request_.body();
    request.address = clientAddress();
    request.acceptEncoding = headerValue(http::field::accept_encoding);
    request.ifNoneMatch = headerValue(http::field::if_none_match);
    // Asked on this machine itself, not through a proxy: what only the operator may see (the metrics).
    request.local = peer_.is_loopback() && request_.find("X-Forwarded-For") == request_.end();
    context_.routes.handle(request, [self = this->shared_from_this()](WatchReply reply) {
      self->write(std::move(reply), self->request_.keep_alive());
    });
  }

  std::string headerValue(http::field name) const {
    const auto found = request_.find(name);
    return found == request_.end() ? std::string() : std::string(found->value());
  }

  boost::asio::ip::address clientAddress() const {
    // Every line counts: a proxy may add its own line below one the client wrote.
    std::string forwarded;
    for (const auto& field : boost::make_iterator_range(request_.equal_range("X-Forwarded-For"))) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += field.value();
    }
    return relay_service::clientAddress(peer_, forwarded, context_.proxies);
  }

  void upgrade() {
    const auto channel = Routes::computerChannel(request_.target());
    if (!channel) {
      ++context_.metrics.absent;
      return write(errorReply(503, "computer not connected"), false);
    }
    // A draining node takes no new computers: they connect again, and the load balancer sends them elsewhere.
    if (context_.routes.draining()) return write(errorReply(503, "this relay node is restarting"), false);
    std::make_shared<ComputerSession<Stream>>(std::move(stream_), *channel, context_, std::move(*ticket_))
        ->accept(std::move(request_));
  }

  void refuse(unsigned status, std::string_view text) {
    ++context_.metrics.rejected;
    write(errorReply(status, text), false);
  }

  void write(WatchReply reply, bool keepAlive) {
    // A large body keeps its share of the node's allowance until it has been written.
    auto hold = std::move(reply.hold);
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status),
                                                                        request_.version() ? request_.version() : 11);
    response->set(http::field::server, "kestrova-relay");
    if (!reply.contentType.empty()) response->set(http::field::content_type, reply.contentType);
    response->set(http::field::cache_control, reply.cacheControl);
    response->set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    if (reply.retryAfter.count() > 0) response->set(http::field::retry_after, std::to_string(reply.retryAfter.count()));
    if (request_.method() != http::verb::head) response->body() = std::move(reply.body);
    response->keep_alive(keepAlive);
    response->prepare_payload();
    if (request_.method() == http::verb::head) response->body().clear();
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
    if constexpr (!isTls<Stream>) {
      // A reply almost always fits the socket's buffer: written here and now, it spares the round trip a turn of
      // the loop. Only what does not fit is left to an asynchronous write.
      beast::error_code error;
      if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, error);
      while (!error && !serializer->is_done()) http::write_some(stream_.socket(), *serializer, error);
      if (!error) return written(keepAlive);
      if (error != boost::asio::error::would_block) return;  // the connection is gone
    }
    if (auto* table = ticket_->table()) table->writing(ticket_->id(), true, context_.clock.now());
    http::async_write(
        stream_, *serializer,
        [self = this->shared_from_this(), response, serializer, keepAlive, hold](beast::error_code error, std::size_t) {
          if (error) return;
          if (auto* table = self->ticket_->table())
            table->writing(self->ticket_->id(), false, self->context_.clock.now());
          self->written(keepAlive);
        });
  }

  void written(bool keepAlive) {
    if (!keepAlive) return shutdown();
    phase(ConnectionTable::Phase::waiting);
    read();
  }

  void phase(ConnectionTable::Phase phase) {
    if (auto* table = ticket_->table()) table->setPhase(ticket_->id(), phase, context_.clock.now());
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
  boost::asio::ip::address peer_;
  ConnectionContext context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  static constexpr std::size_t kDrainChunk = 16 * 1024;
  std::unique_ptr<char[]> drainBuffer_;
  std::unique_ptr<TableTicket> ticket_ = std::make_unique<TableTicket>();
};

template <class Session>
void admit(const std::shared_ptr<Session>& session, const std::string& key, ConnectionContext& context) {
  const auto table = context.table.lock();
  if (!table) return;
  ConnectionTable::Id id = 0;
  const std::size_t evicted = table->evicted();
  const auto admission = table->admit(
      key,
      [weak = std::weak_ptr<Session>(session)] {
        if (const auto self = weak.lock()) self->close();
      },
      context.clock.now(), id);
  context.metrics.connectionsEvicted += table->evicted() - evicted;
  if (admission != ConnectionTable::Admission::admitted) {
    ++context.metrics.connectionsRefused;
    return session->close();
  }
  session->admitted(TableTicket(table, id));
  session->start();
}

}  // namespace

void serveConnection(tcp::socket socket, boost::asio::ssl::context* tls, ConnectionContext context) {
  boost::system::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  socket.set_option(tcp::no_delay(true), error);
  // A trusted proxy carries many clients: it is held only to the node's total.
  const std::string key = trusted(context.proxies, peer.address()) ? std::string() : addressKey(peer.address());
  if (tls) {
    admit(std::make_shared<HttpSession<TlsStream>>(peer.address(), context, std::move(socket), *tls), key, context);
  } else {
    admit(std::make_shared<HttpSession<PlainStream>>(peer.address(), context, std::move(socket)), key, context);
  }
}

}  // namespace kestrova::relay_service
