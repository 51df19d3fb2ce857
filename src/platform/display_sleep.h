#pragma once
// Keeping the display awake while the watch drives the DAW.

#include <cstdint>
#include <string>

namespace kestrova {

class DisplaySleep {
 public:
  virtual ~DisplaySleep() = default;
  // Takes an assertion that keeps the display from sleeping while idle; 0 when none could be taken.
  virtual std::uint32_t preventIdleDisplaySleep(const std::string& reason) = 0;
  virtual void release(std::uint32_t assertion) = 0;
};

}  // namespace kestrova
