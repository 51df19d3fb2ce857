/*
 * Formats wall-clock times to the tenth of a second and puts them before the lines of a log
 * bounded in length.
 */
#include "strips/activity.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/main_loop.h"

namespace kestrova {

std::string activityClock(double wallSeconds) {
  // NaN and infinity cannot be converted to an integer time, so they count as 0.
  if (!std::isfinite(wallSeconds)) wallSeconds = 0;
  // Floor keeps the fraction positive before the epoch too: -0.25 becomes second -1 and 7 tenths.
  const double whole = std::floor(wallSeconds);
  const auto secs = static_cast<std::time_t>(whole);
  int tenths = static_cast<int>(std::floor((wallSeconds - whole) * 10));
  tenths = tenths < 0 ? 0 : (tenths > 9 ? 9 : tenths);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return "00:00:00.0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%d", local.tm_hour, local.tm_min, local.tm_sec, tenths);
  return buf;
}

void appendActivity(std::vector<std::string>& log, double wallSeconds, std::string_view text) {
  std::string line = activityClock(wallSeconds);
  line += ' ';
  line += text;
  log.push_back(std::move(line));
  // Drops from the front, where the oldest lines are: a 61st line pushes out the first.
  if (log.size() > kActivityLines) log.erase(log.begin(), log.end() - kActivityLines);
}

}  // namespace kestrova

namespace kestrova {

void ActivityLog::note(std::string_view text) { appendActivity(lines_, loop_.wallNow(), text); }

}  // namespace kestrova
