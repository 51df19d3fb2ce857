#pragma once
// Slows down a client that guesses pairing codes: after a few wrong codes within a window, its address gets
// 429 until the oldest of them has left the window.

#include "relay_service/clock.h"

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

namespace kestrova::relay_service {

class GuessLimiter {
 public:
  GuessLimiter(int allowed, std::chrono::seconds window) : allowed_(allowed), window_(window) {}

  // Zero when the address may try a code now; otherwise how long it must wait.
  std::chrono::seconds wait(const std::string& address, TimePoint now);
  void wrong(const std::string& address, TimePoint now);
  // Forgets addresses whose wrong codes have all left the window.
  void prune(TimePoint now);
  std::size_t addresses() const { return wrong_.size(); }

 private:
  void drop(std::deque<TimePoint>& times, TimePoint now) const;

  int allowed_;
  std::chrono::seconds window_;
  std::unordered_map<std::string, std::deque<TimePoint>> wrong_;
};

}  // namespace kestrova::relay_service
