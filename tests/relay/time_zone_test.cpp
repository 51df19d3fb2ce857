// The time-zone identifier sent to the relay.

#include "platform/time_zone.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrova {
namespace {

// A stand-in for /etc: its localtime link (when given) and its timezone file (when given).
std::string etcWith(const test::TempHome& home, const char* name, const char* link, const char* file) {
  const std::string etc = home.root() + "/" + name;
  std::filesystem::create_directories(etc);
  // The link's target need not exist: a dangling link is created just the same, and its text is
  // what matters here.
  if (link) std::filesystem::create_symlink(link, etc + "/localtime");
  if (file) std::ofstream(etc + "/timezone") << file;
  return etc;
}

// The order the table pins down: a zone named by TZ, then the localtime link, then the timezone
// file, then UTC. Every case passes its own directory, so the machine's /etc plays no part.
TEST(TimeZone, TzNamingAZoneWinsAndAnythingElseFallsThroughToTheSystemsZone) {
  test::TempHome home;
  // Link and file disagree on purpose: getting Auckland, not Lima, shows that the link comes
  // first.
  const std::string linked = etcWith(home, "linked", "/usr/share/zoneinfo/Pacific/Auckland", "America/Lima\n");
  const std::string relative = etcWith(home, "relative", "../usr/share/zoneinfo/Asia/Kolkata", nullptr);
  // The trailing space and CR LF must not end up in the identifier.
  const std::string filed = etcWith(home, "filed", nullptr, "America/Lima \r\n");
  // Both sources climb out of the zone directory with "..", so neither may be used and the answer
  // is UTC.
  const std::string hostile = etcWith(home, "hostile", "/usr/share/zoneinfo/../../../etc/passwd", "../etc/shadow\n");
  const std::string bare = etcWith(home, "bare", nullptr, nullptr);

  struct Case {
    const char* tz;  // null: unset
    // A reference to one of the strings above, which outlive the table.
    const std::string& etc;
    const char* zone;
  };
  const Case cases[] = {
      {"Europe/Berlin", linked, "Europe/Berlin"},
      {":America/Argentina/Buenos_Aires", linked, "America/Argentina/Buenos_Aires"},
      {":/usr/share/zoneinfo/Asia/Tokyo", linked, "Asia/Tokyo"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", linked, "Pacific/Auckland"},  // a rule, not a zone
      {"No/Such_Zone", linked, "Pacific/Auckland"},
      {"../../../etc/passwd", linked, "Pacific/Auckland"},
      {"", linked, "Pacific/Auckland"},
      {nullptr, linked, "Pacific/Auckland"},
      {nullptr, relative, "Asia/Kolkata"},
      {nullptr, filed, "America/Lima"},
      {nullptr, hostile, "UTC"},
      {nullptr, bare, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.tz ? c.tz : "(unset)") << " over " << c.etc);
    // For example ":/usr/share/zoneinfo/Asia/Tokyo" must lose both the colon and the directory to
    // become "Asia/Tokyo".
    EXPECT_EQ(timeZoneFrom(c.tz, c.etc), c.zone);
  }
}

TEST(TimeZone, TheProgramReadsTzFirst) {
  test::TempHome home;
  // currentTimeZone takes no arguments, so the value has to come through the environment.
  home.setVariable("TZ", std::string("Europe/Berlin"));
  EXPECT_EQ(currentTimeZone(), "Europe/Berlin");
}

}  // namespace
}  // namespace kestrova
