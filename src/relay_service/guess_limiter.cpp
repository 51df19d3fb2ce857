/*
 * Keeps each address's recent wrong guesses as times, oldest first; wait() records none itself, so
 * a failed guess counts only once wrong() is called.
 */
#include "relay_service/guess_limiter.h"

namespace kestrova::relay_service {

// Stops at the first time still inside the window, which relies on times being appended in order;
// one exactly window_ old is already out.
void GuessLimiter::drop(std::deque<TimePoint>& times, TimePoint now) const {
  while (!times.empty() && times.front() + window_ <= now) times.pop_front();
}

std::chrono::seconds GuessLimiter::wait(const std::string& address, TimePoint now) {
  const auto found = wrong_.find(address);
  if (found == wrong_.end()) return std::chrono::seconds(0);
  auto& times = found->second;
  drop(times, now);
  if (static_cast<int>(times.size()) < allowed_) return std::chrono::seconds(0);
  // With 3 allowed in 60 s and wrong codes at 0, 10 and 20 s, a try at 25 s waits 0 + 60 - 25 = 35
  // s.
  const auto left = times[times.size() - static_cast<std::size_t>(allowed_)] + window_ - now;
  // Rounded up: a client that waits the given seconds is let in.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}

void GuessLimiter::wrong(const std::string& address, TimePoint now) {
  auto& times = wrong_[address];
  drop(times, now);
  times.push_back(now);
  // Only the newest `allowed_` count towards the wait.
  while (static_cast<int>(times.size()) > allowed_) times.pop_front();
}

void GuessLimiter::prune(TimePoint now) {
  for (auto it = wrong_.begin(); it != wrong_.end();) {
    drop(it->second, now);
    // wait() can leave an empty list behind, so the entry goes here.
    it = it->second.empty() ? wrong_.erase(it) : std::next(it);
  }
}

}  // namespace kestrova::relay_service
