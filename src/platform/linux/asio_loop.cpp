#include "platform/linux/asio_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace kestrova {

namespace {

std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct RepeatingState {
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  MainLoop::Task task;
  std::shared_ptr<bool> alive;
};

// Fast repeating timers run on a grid of their period, so that those of one rate (meters, transport, level
// streams) fall due together and cost the process one wake-up rather than one each. The first tick comes at most
// one period later than it would have.
constexpr std::chrono::milliseconds kAlignedUpTo{100};

std::chrono::steady_clock::time_point firstTick(std::chrono::steady_clock::duration period) {
  const auto due = std::chrono::steady_clock::now() + period;
  if (period <= std::chrono::steady_clock::duration::zero() || period > kAlignedUpTo) return due;
  const auto sinceEpoch = due.time_since_epoch();
  const auto rest = sinceEpoch % period;
  return rest == std::chrono::steady_clock::duration::zero() ? due : due + (period - rest);
}

void arm(const std::shared_ptr<RepeatingState>& state) {
  // Fixed-rate: the next due time follows the previous one, not the end of the tick.
  state->timer.expires_at(state->timer.expiry() + state->period);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    if (error || !*state->alive) return;
    state->task();
    if (*state->alive) arm(state);
  });
}

}  // namespace

AsioLoop::AsioLoop() : work_(io_.get_executor()) {}

double AsioLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double AsioLoop::wallNow() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void AsioLoop::post(Task task) { boost::asio::post(io_, std::move(task)); }

void AsioLoop::after(double seconds, Task task) {
  // Due now: no timer, so no extra trip through the kernel.
  if (!(seconds > 0)) return post(std::move(task));
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, toDuration(seconds));
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
    if (!error) task();
  });
}

Repeating AsioLoop::every(double seconds, Task task) {
  auto alive = std::make_shared<bool>(true);
  auto state = std::make_shared<RepeatingState>(
      RepeatingState{boost::asio::steady_timer(io_), toDuration(seconds), std::move(task), alive});
  state->timer.expires_at(firstTick(state->period) - state->period);
  arm(state);
  return Repeating(alive);
}

void AsioLoop::run() { io_.run(); }

void AsioLoop::stop() {
  boost::asio::post(io_, [this] {
    work_.reset();
    io_.stop();
  });
}

}  // namespace kestrova
