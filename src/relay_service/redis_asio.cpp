#include "relay_service/redis_asio.h"

#include <hiredis/async.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>

namespace kestrova::relay_service {

namespace {

class RedisAsio : public std::enable_shared_from_this<RedisAsio> {
 public:
  RedisAsio(redisAsyncContext* context, boost::asio::io_context& io) : context_(context), socket_(io) {}

  static void attach(redisAsyncContext* context, boost::asio::io_context& io) {
    auto self = std::make_shared<RedisAsio>(context, io);
    self->socket_.assign(context->c.fd);
    self->self_ = self;  // hiredis holds us until its cleanup hook
    context->ev.data = self.get();
    context->ev.addRead = [](void* p) { static_cast<RedisAsio*>(p)->want(Direction::read, true); };
    context->ev.delRead = [](void* p) { static_cast<RedisAsio*>(p)->want(Direction::read, false); };
    context->ev.addWrite = [](void* p) { static_cast<RedisAsio*>(p)->want(Direction::write, true); };
    context->ev.delWrite = [](void* p) { static_cast<RedisAsio*>(p)->want(Direction::write, false); };
    context->ev.cleanup = [](void* p) { static_cast<RedisAsio*>(p)->cleanup(); };
  }

 private:
  enum class Direction { read, write };
  struct Interest {
    bool wanted = false;
    bool waiting = false;  // an async_wait is armed
  };

  Interest& interest(Direction d) { return d == Direction::read ? read_ : write_; }

  void want(Direction d, bool wanted) {
    interest(d).wanted = wanted;
    // A wait that is no longer wanted stays armed; its handler sees `wanted` false and does nothing. Asio
    // cannot cancel one direction alone.
    if (wanted) arm(d);
  }

  void arm(Direction d) {
    Interest& i = interest(d);
    if (i.waiting || !context_) return;
    i.waiting = true;
    const auto kind = d == Direction::read ? boost::asio::posix::stream_descriptor::wait_read
                                           : boost::asio::posix::stream_descriptor::wait_write;
    socket_.async_wait(kind, [self = shared_from_this(), d](const boost::system::error_code& error) {
      Interest& i = self->interest(d);
      i.waiting = false;
      if (error || !self->context_ || !i.wanted) return;
      // Either call may free the context (a lost connection); cleanup() then clears context_.
      if (d == Direction::read) {
        redisAsyncHandleRead(self->context_);
      } else {
        redisAsyncHandleWrite(self->context_);
      }
      if (self->context_ && i.wanted) self->arm(d);
    });
  }

  void cleanup() {
    context_ = nullptr;
    read_ = write_ = Interest{};
    // Ends the armed waits (their handlers run with operation_aborted) and hands the socket back to hiredis,
    // which closes it.
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.release();
    auto keep = std::move(self_);  // the armed handlers keep this object alive until they have run
  }

  redisAsyncContext* context_;
  boost::asio::posix::stream_descriptor socket_;
  Interest read_;
  Interest write_;
  std::shared_ptr<RedisAsio> self_;
};

}  // namespace

bool attachRedisToAsio(redisAsyncContext* context, boost::asio::io_context& io) {
  if (!context || context->ev.data || context->c.fd < 0) return false;
  RedisAsio::attach(context, io);
  return true;
}

}  // namespace kestrova::relay_service
