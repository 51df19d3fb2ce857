#pragma once
// The activity log: short lines about what the strip machinery did, for the debug document.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class MainLoop;

inline constexpr std::size_t kActivityLines = 60;

// Local clock time as "HH:mm:ss.S" (24-hour, tenths truncated).
std::string activityClock(double wallSeconds);

// Appends "HH:mm:ss.S text" and keeps only the newest kActivityLines lines.
void appendActivity(std::vector<std::string>& log, double wallSeconds, std::string_view text);

// The log itself, stamped with the loop's wall clock.
class ActivityLog {
 public:
  explicit ActivityLog(MainLoop& loop) : loop_(loop) {}
  void note(std::string_view text);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  MainLoop& loop_;
  std::vector<std::string> lines_;
};

}  // namespace kestrova
