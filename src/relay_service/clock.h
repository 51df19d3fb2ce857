#pragma once
// The service's clock. Wall time, because code expiries kept in Redis are compared on every node; tests put a
// hand-moved clock in its place so that expiries and deadlines need no waiting.

#include <chrono>

namespace kestrova::relay_service {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// Milliseconds since the epoch, the form stored with codes and announcements.
inline long long epochMilliseconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline TimePoint fromEpochMilliseconds(long long ms) { return TimePoint(std::chrono::milliseconds(ms)); }

}  // namespace kestrova::relay_service
