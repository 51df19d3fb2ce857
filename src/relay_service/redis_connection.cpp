/*
 * Moves commands and replies over one socket, plain or TLS, behind the same read and write code.
 * connect() resolves, connects and perhaps shakes hands, and each stage starts the next until
 * ready() opens the gate for flush() and starts the read loop. Commands collect in outgoing_ and
 * their callbacks in waiting_, and the order of the two must agree, since received() gives each
 * parsed reply to the oldest callback. Every failure ends in fail(), which closes first and
 * reports after. Handlers hold a shared_ptr to the connection, so a shared_ptr must own it before
 * connect(). Nothing is locked, so calls and handlers must not run at the same time.
 */
#include "relay_service/redis_connection.h"

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kestrova::relay_service {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Copies the whole tree, arrays by recursion, so the result stays valid after the hiredis reply is
// freed.
RedisReply convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::text;
      // The length comes from hiredis because a value may hold zero bytes.
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) out.elements.push_back(convert(reply->element[i]));
      break;
    // A nil reply, or a type not listed above, keeps the default kind, nil.
    default:
      break;
  }
  return out;
}

// A peer that vanished (a machine gone, a cut cable) is noticed by the kernel within about a minute, even on a
// connection that waits for nothing.
void keepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // The first probe goes out after 30 s of silence, then three go unanswered 10 s apart: 30 + 3 ×
  // 10 = 60 s.
  const int idle = 30, interval = 10, count = 3;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool isAddress(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

std::optional<ssl::context> makeRedisTlsContext(const std::optional<std::string>& caFile,
                                                const std::optional<std::string>& certFile,
                                                const std::optional<std::string>& keyFile, std::string& error) {
  ssl::context context(ssl::context::tls_client);
  // Leaves TLS 1.2 and newer.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code e;
  if (caFile) {
    // Opened first so that a missing or unreadable file is reported with the system's reason;
    // load_verify_file then has to explain only contents it cannot use.
    if (!std::ifstream(*caFile)) {
      error = "cannot read the Redis CA file " + *caFile + ": " + std::strerror(errno);
      return std::nullopt;
    }
    context.load_verify_file(*caFile, e);
    if (e) {
      error = "cannot use the Redis CA file " + *caFile + ": " + e.message();
      return std::nullopt;
    }
  } else {
    // Reached only without a CA file: a given file replaces the system's authorities, it does not
    // add to them.
    context.set_default_verify_paths(e);
    if (e) {
      error = "cannot load the system's certificate authorities: " + e.message();
      return std::nullopt;
    }
  }
  if (certFile) {
    context.use_certificate_chain_file(*certFile, e);
    if (e) {
      error = "cannot use the Redis client certificate " + *certFile + ": " + e.message();
      return std::nullopt;
    }
  }
  // Loaded after the certificate, because OpenSSL then compares the two and a key that belongs to
  // another certificate fails here, not during a handshake.
  if (keyFile) {
    context.use_private_key_file(*keyFile, ssl::context::pem, e);
    if (e) {
      error = "cannot use the Redis client key " + *keyFile + ": " + e.message();
      return std::nullopt;
    }
  }
  return context;
}

RedisConnection::RedisConnection(boost::asio::io_context& io, ssl::context* tls, std::size_t maxReplyBytes)
    : io_(io), tlsContext_(tls), maxReplyBytes_(maxReplyBytes), resolver_(io), readBuffer_(64 * 1024) {
  reader_ = redisReaderCreate();
}

RedisConnection::~RedisConnection() {
  if (reader_) redisReaderFree(reader_);
}

// The two streams differ in type, so `f` must be a generic lambda. connect() must have filled one
// of them before this is called.
template <class F>
void RedisConnection::withStream(F f) {
  if (tls_) {
    f(*tls_);
  } else {
    f(*plain_);
  }
}

void RedisConnection::connect(const std::string& host, int port) {
  host_ = host;
  if (tlsContext_) {
    tls_.emplace(io_, *tlsContext_);
  } else {
    plain_.emplace(io_);
  }
  resolver_.async_resolve(
      host, std::to_string(port),
      [self = shared_from_this()](const boost::system::error_code& error, tcp::resolver::results_type endpoints) {
        // The flag is checked before the error, here and in the other handlers: a handler already
        // queued with success when close() ran still arrives, and must not carry on.
        if (self->closed_) return;
        if (error) return self->fail("cannot be found: " + error.message());
        tcp::socket& socket = self->tls_ ? self->tls_->next_layer() : *self->plain_;
        // Tries the resolved endpoints in turn, so an error here means that none of them accepted.
        boost::asio::async_connect(socket, endpoints,
                                   [self](const boost::system::error_code& error, const tcp::endpoint&) {
                                     if (self->closed_) return;
                                     if (error) return self->fail("cannot be reached: " + error.message());
                                     boost::system::error_code ignored;
                                     tcp::socket& connected = self->tls_ ? self->tls_->next_layer() : *self->plain_;
                                     // Commands are small; without this the kernel may hold one
                                     // back while earlier data is unacknowledged.
                                     connected.set_option(tcp::no_delay(true), ignored);
                                     keepAlive(connected);
                                     if (self->tls_) return self->handshake();
                                     self->ready();
                                   });
      });
}

void RedisConnection::handshake() {
  // Verification is set on the stream itself, so no context can turn it off.
  tls_->set_verify_mode(ssl::verify_peer);
  // OpenSSL calls this for each certificate of the chain it checks, and the name is compared only
  // on the server's own. Capturing a bare `this` is enough, since the stream that holds the
  // callback is a member.
  tls_->set_verify_callback(
      [this, check = ssl::host_name_verification(host_)](bool preverified, ssl::verify_context& context) {
        X509_STORE_CTX* store = context.native_handle();
        if (!preverified) {
          // Kept because the handshake error that follows says only that verification failed, not
          // why.
          rejected_ = std::string("certificate not trusted (") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)) + ")";
          return false;
        }
        if (!check(preverified, context)) {
          rejected_ = "certificate is not for \"" + host_ + "\" (name mismatch)";
          return false;
        }
        return true;
      });
  // Stays true until ready(); RedisLink reads it to word a connection that took too long as an
  // unfinished handshake.
  handshaking_ = true;
  // A server name may not be an address.
  if (!isAddress(host_)) SSL_set_tlsext_host_name(tls_->native_handle(), host_.c_str());
  tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& error) {
    if (self->closed_) return;
    if (error) return self->fail(self->handshakeFailure(error));
    self->ready();
  });
}

std::string RedisConnection::handshakeFailure(const boost::system::error_code& error) const {
  // Our own verdict comes first, being more exact than the error OpenSSL gives for it.
  if (!rejected_.empty()) return "failed the TLS handshake: " + rejected_;
  if (error == boost::asio::error::eof || error == ssl::error::stream_truncated)
    return "closed the connection during the TLS handshake";
  if (error.category() == boost::asio::error::get_ssl_category()) {
    // The value is an OpenSSL code only in this category. A server that answers in plain text
    // sends bytes that make no TLS record, which shows up as one of the reasons below.
    switch (ERR_GET_REASON(static_cast<unsigned long>(error.value()))) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "does not speak TLS on this port";
      default:
        break;
    }
  }
  return "failed the TLS handshake: " + error.message();
}

void RedisConnection::ready() {
  handshaking_ = false;
  // Must be set before flush(), which sends nothing until then. Commands queued while connecting
  // go out first, ahead of those onReady adds.
  ready_ = true;
  read();
  flush();
  if (onReady) onReady();
}

void RedisConnection::command(const std::vector<std::string>& args, ReplyDone done) {
  if (closed_) {
    // Posted, so that the callback does not run inside the caller's own call.
    boost::asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  // Queued before sending: should send() fail, close() finds the callback here and answers it with
  // nothing.
  waiting_.push_back(std::move(done));
  send(args);
}

// Lengths travel with the arguments, so they may hold spaces or zero bytes. {"GET", "k"} becomes
// *2, $3, GET, $1, k, each ended by CR LF: 20 bytes.
void RedisConnection::send(const std::vector<std::string>& args) {
  if (closed_) return;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0) return fail("ran out of memory for a command");
  outgoing_.append(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  flush();
}

void RedisConnection::flush() {
  // Asio allows one async_write on a stream at a time. What is queued meanwhile gathers in
  // outgoing_, and the finished write calls flush() again, so three commands queued during a write
  // leave together in the next.
  if (!ready_ || closed_ || writingNow_ || outgoing_.empty()) return;
  // The buffer in flight must not move or change, so new commands are never appended to writing_.
  writing_.swap(outgoing_);
  outgoing_.clear();
  writingNow_ = true;
  withStream([&](auto& stream) {
    boost::asio::async_write(
        stream, boost::asio::buffer(writing_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
          if (self->closed_) return;
          self->writingNow_ = false;
          self->writing_.clear();
          if (error == boost::asio::error::connection_reset || error == boost::asio::error::broken_pipe)
            return self->fail("closed the connection");  // as a read would have found it
          if (error) return self->fail("write failed: " + error.message());
          self->flush();
        });
  });
}

void RedisConnection::read() {
  withStream([&](auto& stream) {
    stream.async_read_some(boost::asio::buffer(readBuffer_),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                             if (self->closed_) return;
                             if (error) {
                               // A peer that drops TCP without closing TLS first gives
                               // stream_truncated; it counts as an ordinary close.
                               if (error == boost::asio::error::eof || error == ssl::error::stream_truncated ||
                                   error == boost::asio::error::connection_reset)
                                 return self->fail("closed the connection");
                               return self->fail(error.category() == boost::asio::error::get_ssl_category()
                                                     ? "ended TLS: " + error.message()
                                                     : "dropped the connection: " + error.message());
                             }
                             self->received(n);
                             if (!self->closed_) self->read();
                           });
  });
}

// One read may bring several replies, or a piece of one, so the loop takes out whatever is
// complete.
void RedisConnection::received(std::size_t bytes) {
  if (redisReaderFeed(reader_, readBuffer_.data(), bytes) != REDIS_OK)
    return fail("sent what is not the Redis protocol");
  bool completed = false;
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return fail("sent what is not the Redis protocol");
    // Success without a reply means the reader needs more bytes.
    if (!raw) break;
    completed = true;
    RedisReply reply = convert(static_cast<const redisReply*>(raw));
    freeReplyObject(raw);
    if (!waiting_.empty()) {
      // Taken off the queue before the call, because the callback may call command() or close();
      // close() would otherwise answer it a second time.
      ReplyDone done = std::move(waiting_.front());
      waiting_.pop_front();
      done(std::move(reply));
    } else if (onPushed) {
      onPushed(std::move(reply));
    }
    if (closed_) return;  // a callback closed us
  }
  // The reply still arriving: the reader keeps its unparsed bytes, and the elements of an array it has parsed
  // already, so count everything since the last complete reply.
  partial_ = completed ? reader_->len - reader_->pos : partial_ + bytes;
  // With a limit of 1 MiB and reads of 64 KiB, 16 reads without a complete reply are just allowed
  // and the 17th ends the connection. If a read of 100 bytes completes a reply at its 40th, the
  // count restarts at 60.
  if (partial_ > maxReplyBytes_) fail("sent a reply over " + std::to_string(maxReplyBytes_ / (1024 * 1024)) + " MiB");
}

void RedisConnection::end() {
  // Set before the cancelling below, whose handlers then find it and return.
  closed_ = true;
  onReady = nullptr;
  onPushed = nullptr;
  resolver_.cancel();
  boost::system::error_code ignored;
  if (tls_) tls_->next_layer().close(ignored);
  if (plain_) plain_->close(ignored);
}

void RedisConnection::fail(const std::string& why) {
  if (closed_) return;
  // A callback may let go of the last outside shared_ptr; this one keeps the object alive to the
  // end.
  auto self = shared_from_this();
  // Moved out first, since close() clears it: a plain close() is silent, a failure is told once.
  auto closed = std::move(onClosed);
  close();
  if (closed) closed(why);
}

void RedisConnection::close() {
  if (closed_ && waiting_.empty()) return;
  end();
  onClosed = nullptr;
  std::deque<ReplyDone> waiting;
  // Swapped into a local, so a callback that calls close() again finds nothing waiting, and the
  // loop touches no member.
  waiting.swap(waiting_);
  for (ReplyDone& done : waiting) done(std::nullopt);
}

}  // namespace kestrova::relay_service
