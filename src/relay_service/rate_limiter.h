#pragma once
// Counts what each address asks for within a fixed window. The number of addresses tracked is bounded: when
// the table is full, an address not yet in it is refused until the window passes.

#include "relay_service/clock.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

namespace kestrova::relay_service {

class RateLimiter {
 public:
  RateLimiter(int allowed, std::chrono::seconds window, std::size_t maxAddresses)
      : allowed_(allowed), window_(window), maxAddresses_(maxAddresses) {}

  // Zero when the address may go ahead (and it is counted); otherwise how long it must wait.
  std::chrono::seconds take(const std::string& address, TimePoint now) {
    auto found = counts_.find(address);
    if (found != counts_.end() && found->second.start + window_ <= now) found->second = {now, 0};
    if (found == counts_.end()) {
      if (counts_.size() >= maxAddresses_) prune(now);
      if (counts_.size() >= maxAddresses_) return window_;
      found = counts_.emplace(address, Window{now, 0}).first;
    }
    if (found->second.used >= allowed_)
      return std::max(std::chrono::seconds(1),
                      std::chrono::ceil<std::chrono::seconds>(found->second.start + window_ - now));
    ++found->second.used;
    return std::chrono::seconds(0);
  }
  // Takes back one use (it turned out to be a good one).
  void giveBack(const std::string& address) {
    if (const auto found = counts_.find(address); found != counts_.end() && found->second.used > 0)
      --found->second.used;
  }
  void prune(TimePoint now) {
    std::erase_if(counts_, [&](const auto& item) { return item.second.start + window_ <= now; });
  }

 private:
  struct Window {
    TimePoint start;
    int used = 0;
  };
  int allowed_;
  std::chrono::seconds window_;
  std::size_t maxAddresses_;
  std::unordered_map<std::string, Window> counts_;
};

}  // namespace kestrova::relay_service
