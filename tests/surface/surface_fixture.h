#pragma once

#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "surface/mcu.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace kestrova::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hostQuery() {
  return {0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 'K', 'S', 'T', 'R', 'V', 'A', '1', 0, 0, 0, 0, 0xF7};
}

// An MCU on simulated time with in-memory endpoints; counts onChange calls.
class SurfaceTest : public ::testing::Test {
 protected:
  SurfaceTest() {
    mcu.onChange = [this] { ++changes; };
  }

  // Bytes arriving from the DAW as one packet list, then the loop runs what they posted.
  void fromDaw(const Bytes& bytes) {
    port.inject(bytes);
    loop.runReady();
  }
  void fromDaw(std::initializer_list<std::uint8_t> bytes) { fromDaw(Bytes(bytes)); }

  // Starts, brings the surface online, lets the greeting loop see that and end, and forgets
  // what was sent and heard until then.
  void startOnline() {
    mcu.start();
    fromDaw({0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0xF7});
    mcu.drawn = true;  // as a host does once it has the surface: no need to ask it to start over
    loop.advance(MCU::kGreetInterval);
    EXPECT_FALSE(mcu.greeting);
    port.clearSent();
    changes = 0;
  }

  std::vector<Bytes> sent() const { return port.sent(); }

  SimLoop loop;
  MemoryMidiPort port;
  MCU mcu{loop, port};
  int changes = 0;
};

}  // namespace kestrova::testing
