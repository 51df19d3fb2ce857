#pragma once
// The one event loop that owns all application state. Everything the program does runs as a task on it;
// other threads only hand results over with post().

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace kestrova {

// Handle of a repeating timer. cancel() works anywhere on the loop thread, even inside the timer's own tick.
// Dropping the handle does not stop the timer.
class Repeating {
 public:
  Repeating() = default;
  explicit Repeating(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
  void cancel() {
    if (alive_) *alive_ = false;
  }
  bool active() const { return alive_ && *alive_; }

 private:
  std::shared_ptr<bool> alive_;
};

class MainLoop {
 public:
  using Task = std::function<void()>;

  virtual ~MainLoop() = default;

  // Monotonic seconds; every "seconds since" in the program is measured on this clock.
  virtual double now() const = 0;
  // Seconds since the Unix epoch, for clock times shown to people.
  virtual double wallNow() const = 0;
  // Safe from any thread; the task runs on the loop thread.
  virtual void post(Task task) = 0;
  // One-shot delayed task (loop thread only).
  virtual void after(double seconds, Task task) = 0;
  // Repeating task, first run `seconds` from now (loop thread only).
  virtual Repeating every(double seconds, Task task) = 0;
  // Sockets and other asynchronous I/O live here.
  virtual boost::asio::io_context& io() = 0;

  // The program's loop. The shell installs it before anything else runs.
  static MainLoop& shared();
  static void install(MainLoop* loop);
};

// A token an object holds as its last member: callbacks wrapped by guard() become no-ops once the object is
// gone, so a late timer or network completion cannot touch freed memory.
class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  template <class F>
  auto guard(F f) const {
    return [weak = std::weak_ptr<const int>(token_), f = std::move(f)](auto&&... args) mutable {
      if (weak.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }
  std::weak_ptr<const int> token() const { return token_; }

 private:
  std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace kestrova
