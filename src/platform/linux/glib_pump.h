#pragma once
// Runs GLib's default main context (GTK, GDBus replies) from the Asio loop, on the loop thread: the context's file
// descriptors and its next timeout become Asio waits, so one thread serves both and no second loop is needed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <vector>

struct _GMainContext;
struct _GPollFD;

namespace kestrova {

class GlibPump {
 public:
  explicit GlibPump(boost::asio::io_context& io);
  // Releases the context; sources left in it stay there for whoever runs it next.
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

  // Takes the default context for this thread and starts serving it. False when another thread owns it.
  bool start();
  // Work added to the context from the loop thread (a redraw, a new source) does not wake it on its own: call
  // this afterwards so that the context is looked at again.
  static void wake();

 private:
  void cycle();
  void ready(std::uint64_t generation);
  void dispatch();
  void dropWaits();

  boost::asio::io_context& io_;
  _GMainContext* context_ = nullptr;
  bool owned_ = false;
  int priority_ = 0;
  std::vector<_GPollFD> fds_;
  std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> waits_;
  boost::asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrova
