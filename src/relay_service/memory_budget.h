#pragma once
// The node's allowance for large messages: a computer's reply while it arrives, and a large body until it has
// been written to its watch or handed to Redis. Every such message takes its share first; while the allowance is
// spent, a computer's large message waits (unread, so TCP holds it back at the computer) for a share to come
// free. So however many computers and watches take part, the node's memory for them stays within the total.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace kestrova::relay_service {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  // A share, given back when the last copy of it goes.
  using Hold = std::shared_ptr<void>;

  explicit MemoryBudget(std::size_t total) : total_(total) {}

  // A share of `bytes` now, room or not: for what has arrived already and must be passed on. It keeps those who
  // wait waiting until it is given back.
  Hold take(std::size_t bytes);
  // Calls `go` with a share of `bytes` as soon as there is room, in the order asked; at once when there is room
  // now. `go` is called on the thread that gives a share back (the loop thread).
  void whenAvailable(std::size_t bytes, std::function<void(Hold)> go);

  std::size_t used() const { return used_; }
  std::size_t total() const { return total_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    std::size_t bytes;
    std::function<void(Hold)> go;
  };
  void giveBack(std::size_t bytes);
  void serve();

  std::size_t total_;
  std::size_t used_ = 0;
  std::deque<Waiter> waiting_;
  bool serving_ = false;
};

}  // namespace kestrova::relay_service
