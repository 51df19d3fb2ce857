// The time-zone identifier sent to the relay.

#include "platform/time_zone.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(TimeZone, TzNamingAZoneWinsAndAnythingElseFallsThrough) {
  test::TempHome home;
  home.setVariable("TZ", std::nullopt);
  const std::string system = currentTimeZone();
  EXPECT_FALSE(system.empty());

  struct Case {
    const char* tz;
    std::string zone;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {":/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", system},  // a rule, not a zone
      {"No/Such_Zone", system},
      {"../../../etc/passwd", system},
      {"", system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    home.setVariable("TZ", std::string(c.tz));
    EXPECT_EQ(currentTimeZone(), c.zone);
  }
}

}  // namespace
}  // namespace kestrova
