#include "platform/linux/glib_pump.h"

#include <glib.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include <poll.h>

namespace kestrova {

GlibPump::GlibPump(boost::asio::io_context& io) : io_(io), timer_(io) {}

GlibPump::~GlibPump() {
  *alive_ = false;
  dropWaits();
  timer_.cancel();
  if (owned_) g_main_context_release(context_);
}

bool GlibPump::start() {
  if (owned_) return true;
  context_ = g_main_context_default();
  if (!g_main_context_acquire(context_)) return false;
  owned_ = true;
  cycle();
  return true;
}

void GlibPump::wake() { g_main_context_wakeup(nullptr); }

void GlibPump::dropWaits() {
  for (auto& wait : waits_) {
    boost::system::error_code ignored;
    wait->cancel(ignored);
    wait->release();  // the descriptor belongs to GLib
  }
  waits_.clear();
}

// One turn of GLib's iteration, split at the poll: prepare and query now, check and dispatch when Asio sees one of
// the descriptors ready or the context's timeout passes.
void GlibPump::cycle() {
  const std::uint64_t generation = ++generation_;
  dropWaits();
  timer_.cancel();

  gint priority = 0;
  const bool readyNow = g_main_context_prepare(context_, &priority);
  priority_ = priority;
  gint timeout = -1;
  fds_.resize(std::max<std::size_t>(fds_.size(), 8));
  for (;;) {
    const gint needed = g_main_context_query(context_, priority, &timeout, fds_.data(), static_cast<gint>(fds_.size()));
    if (static_cast<std::size_t>(needed) <= fds_.size()) {
      fds_.resize(static_cast<std::size_t>(needed));
      break;
    }
    fds_.resize(static_cast<std::size_t>(needed));
  }
  if (readyNow || timeout == 0) {
    boost::asio::post(io_, [this, alive = alive_, generation] {
      if (*alive) ready(generation);
    });
    return;
  }

  // One Asio descriptor per distinct file descriptor: epoll takes each only once.
  std::map<int, gushort> wanted;
  for (const GPollFD& fd : fds_) wanted[fd.fd] |= fd.events;
  for (const auto& [fd, events] : wanted) {
    auto wait = std::make_unique<boost::asio::posix::stream_descriptor>(io_);
    boost::system::error_code error;
    wait->assign(fd, error);
    if (error) continue;
    auto fire = [this, alive = alive_, generation](const boost::system::error_code& e) {
      if (!e && *alive) ready(generation);
    };
    if (events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR))
      wait->async_wait(boost::asio::posix::descriptor_base::wait_read, fire);
    if (events & G_IO_OUT) wait->async_wait(boost::asio::posix::descriptor_base::wait_write, fire);
    waits_.push_back(std::move(wait));
  }
  if (timeout > 0) {
    timer_.expires_after(std::chrono::milliseconds(timeout));
    timer_.async_wait([this, alive = alive_, generation](const boost::system::error_code& e) {
      if (!e && *alive) ready(generation);
    });
  }
}

void GlibPump::ready(std::uint64_t generation) {
  if (generation != generation_) return;  // a wait of an earlier turn
  dispatch();
}

void GlibPump::dispatch() {
  // Fill in what is ready now, exactly as GLib's own poll would have.
  if (!fds_.empty()) {
    std::vector<pollfd> polled(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i].fd, static_cast<short>(fds_[i].events), 0};
    ::poll(polled.data(), polled.size(), 0);
    for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i].revents = static_cast<gushort>(polled[i].revents);
  }
  if (g_main_context_check(context_, priority_, fds_.data(), static_cast<gint>(fds_.size()))) {
    g_main_context_dispatch(context_);
  }
  cycle();
}

}  // namespace kestrova
