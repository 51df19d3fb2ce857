#include "relay_service/memory_budget.h"

namespace kestrova::relay_service {

MemoryBudget::Hold MemoryBudget::take(std::size_t bytes) {
  used_ += bytes;
  // The pointer only has to be other than null; the deleter gives the share back and frees nothing.
  return Hold(static_cast<void*>(this), [weak = weak_from_this(), bytes](void*) {
    if (const auto budget = weak.lock()) budget->giveBack(bytes);
  });
}

void MemoryBudget::whenAvailable(std::size_t bytes, std::function<void(Hold)> go) {
  waiting_.push_back({bytes, std::move(go)});
  serve();
}

void MemoryBudget::giveBack(std::size_t bytes) {
  used_ -= bytes;
  serve();
}

void MemoryBudget::serve() {
  // A waiter that no longer wants its share drops it at once, which lands here again: the outer call goes on.
  if (serving_) return;
  serving_ = true;
  // One larger than the whole allowance gets it once nothing else holds a share.
  while (!waiting_.empty() && (used_ + waiting_.front().bytes <= total_ || used_ == 0)) {
    Waiter next = std::move(waiting_.front());
    waiting_.pop_front();
    next.go(take(next.bytes));
  }
  serving_ = false;
}

}  // namespace kestrova::relay_service
