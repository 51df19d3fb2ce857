/*
 * Runs an HTTP and WebSocket server on a loopback port, with its network steps queued on the
 * caller's io_context. An accept loop starts one session per connection; the session reads a
 * request and either becomes a WebSocket that records text messages or answers once and closes.
 * The owner and the sessions share a State, whose links let the owner send to or cut a connection
 * without knowing whether it uses TLS. Pending handlers can keep State alive after the owner is
 * destroyed, so they check its owner pointer before recording. Nothing is locked, so the owner and
 * the io_context must be used from the same thread.
 */
#include "relay/relay_stand_in.h"

#include "common/tls_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include <deque>
#include <functional>
#include <list>

namespace kestrova::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct RelayStandIn::State {
  RelayStandIn* owner = nullptr;
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  // Every connection's way to be cut, and to send on it when it is an open WebSocket.
  struct Link {
    std::function<void()> cut;
    std::function<void(const std::string&)> send;
    bool open = false;
  };
  std::list<std::shared_ptr<Link>> links;

  State(asio::io_context& io, std::uint16_t port)
      : io(io), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {}
};

namespace {

using TlsStream = ssl::stream<beast::tcp_stream>;

// Next is the stream beneath the WebSocket, TLS or plain TCP. A session is kept alive by the
// shared pointers in its pending handlers and goes away when the last of them is gone.
template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
 public:
  Session(std::shared_ptr<RelayStandIn::State> state, Next next)
      : state_(std::move(state)), ws_(std::move(next)), link_(std::make_shared<RelayStandIn::State::Link>()) {}

  void start() {
    // The session owns the link, so a strong pointer in the link's callbacks would form a cycle
    // and neither would ever be freed.
    std::weak_ptr<Session> weak = this->shared_from_this();
    link_->cut = [weak] {
      if (auto self = weak.lock()) {
        error_code ignored;
        // Closing makes the pending operation fail, and its handler then calls end(). Until the
        // io_context runs that handler the link stays listed and open() still counts it.
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      }
    };
    link_->send = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->send(text);
    };
    // Listed before the TLS handshake, so cut() and the destructor also reach connections that are
    // not WebSockets yet.
    state_->links.push_back(link_);
    if constexpr (std::is_same_v<Next, TlsStream>) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code error) {
        if (error) {
          if (self->state_->owner) ++self->state_->owner->tlsFailures;
          return self->end();
        }
        self->readHead();
      });
    } else {
      readHead();
    }
  }

 private:
  // Completes when the whole request has arrived, body included, so route() can record the body at
  // once.
  void readHead() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](error_code error, std::size_t) {
                       if (error) return self->end();
                       self->route();
                     });
  }

  void route() {
    RelayStandIn* owner = state_->owner;
    if (!owner) return end();
    // Whatever is not an upgrade is recorded as a post, without looking at its HTTP method.
    if (websocket::is_upgrade(request_)) {
      owner->upgrades.push_back(std::string(request_.target()));
      ws_.async_accept(request_, [self = this->shared_from_this()](error_code error) {
        if (error) return self->end();
        // Set once the handshake is done, because RelayStandIn::send() picks links by this flag
        // and a WebSocket cannot be written to earlier.
        self->link_->open = true;
        self->read();
      });
      return;
    }
    owner->posts.push_back(
        {std::string(request_.target()), std::string(request_[http::field::content_type]), request_.body()});
    response_.version(11);
    response_.result(http::status::ok);
    response_.set(http::field::content_type, "application/json");
    response_.body() = request_.target() == "/code" ? owner->codeAnswer : std::string("{}");
    response_.keep_alive(false);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    response_.prepare_payload();
    http::async_write(ws_.next_layer(), response_,
                      [self = this->shared_from_this()](error_code, std::size_t) { self->end(); });
  }

  void read() {
    ws_.async_read(message_, [self = this->shared_from_this()](error_code error, std::size_t) {
      if (error) return self->end();
      if (self->state_->owner && self->ws_.got_text()) {
        self->state_->owner->messages.push_back(beast::buffers_to_string(self->message_.data()));
      }
      // async_read appends to the buffer; without this the next message would be recorded with the
      // previous one in front of it.
      self->message_.consume(self->message_.size());
      self->read();
    });
  }

  void send(const std::string& text) {
    outgoing_.push_back(text);
    // Beast allows one write at a time on a stream. A size of 1 means none is running; with three
    // quick sends the first starts writing and the handler in writeNext() takes the other two in
    // turn.
    if (outgoing_.size() == 1) writeNext();
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outgoing_.front()), [self = this->shared_from_this()](error_code error, std::size_t) {
      // The write refers to this string's memory, so it is removed only after completion. Adding
      // to the back of a deque does not move it.
      self->outgoing_.pop_front();
      if (!error && !self->outgoing_.empty()) self->writeNext();
    });
  }

  void end() {
    link_->open = false;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    state_->links.remove(link_);
  }

  std::shared_ptr<RelayStandIn::State> state_;
  websocket::stream<Next> ws_;
  std::shared_ptr<RelayStandIn::State::Link> link_;
  beast::flat_buffer buffer_;
  beast::flat_buffer message_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::deque<std::string> outgoing_;
};

// Queues one accept and queues the next from its handler. An error, such as the listener being
// closed, or a missing owner ends the chain.
void accept(const std::shared_ptr<RelayStandIn::State>& state) {
  state->acceptor.async_accept([state](error_code error, tcp::socket socket) {
    if (error || !state->owner) return;
    if (state->tls) {
      std::make_shared<Session<TlsStream>>(state, TlsStream(beast::tcp_stream(std::move(socket)), *state->tls))
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(state, beast::tcp_stream(std::move(socket)))->start();
    }
    accept(state);
  });
}

}  // namespace

RelayStandIn::RelayStandIn(asio::io_context& io, std::optional<TestCertificates> tls, std::uint16_t port)
    : state_(std::make_shared<State>(io, port)) {
  state_->owner = this;
  if (tls) {
    state_->tls.emplace(tlsServerContext());
    state_->tls->use_certificate_chain(asio::buffer(tls->certPem));
    state_->tls->use_private_key(asio::buffer(tls->keyPem), ssl::context::pem);
  }
  accept(state_);
}

RelayStandIn::~RelayStandIn() {
  // Handlers of the operations cancelled below run later, on the io_context; a null owner keeps
  // them from touching the destroyed object.
  state_->owner = nullptr;
  error_code ignored;
  state_->acceptor.close(ignored);
  auto links = state_->links;
  for (auto& link : links) link->cut();
}

std::uint16_t RelayStandIn::port() const { return state_->acceptor.local_endpoint().port(); }

std::string RelayStandIn::base() const {
  return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

std::size_t RelayStandIn::open() const {
  std::size_t n = 0;
  for (const auto& link : state_->links) n += link->open;
  return n;
}

// Links are appended as connections arrive, so the search runs backwards to find the newest. With
// none open the text is dropped.
void RelayStandIn::send(const std::string& text) {
  for (auto it = state_->links.rbegin(); it != state_->links.rend(); ++it) {
    if ((*it)->open) return (*it)->send(text);
  }
}

void RelayStandIn::cut() {
  auto links = state_->links;
  for (auto& link : links) link->cut();
}

// Parses the recorded messages afresh at each call and skips those that are not JSON objects with
// an "id", such as {"ping":1}.
std::vector<boost::json::object> RelayStandIn::replies() const {
  std::vector<boost::json::object> found;
  for (const auto& text : messages) {
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (!error && value.is_object() && value.as_object().contains("id")) found.push_back(value.as_object());
  }
  return found;
}

}  // namespace kestrova::test
