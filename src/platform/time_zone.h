#pragma once
// The identifier of this computer's time zone, as the relay and the watch name zones (for example
// "Europe/Berlin").

#include <string>

namespace kestrova {

// Read each time it is called, so a zone changed while the program runs is seen on the next use. "UTC" when the
// system names no zone.
std::string currentTimeZone();

// The same from a TZ value (null when unset) and a folder standing for /etc (its localtime link, its timezone file).
std::string timeZoneFrom(const char* tz, const std::string& etc);

}  // namespace kestrova
