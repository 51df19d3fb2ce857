// MIDI input arriving on a thread of its own, as from JACK or ALSA, into a surface on the real loop: the
// ThreadSanitizer build runs these in place of the JACK test, which it cannot run.

#include "platform/linux/asio_loop.h"
#include "sim/threaded_midi.h"
#include "surface/mcu.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrova {
namespace {

// Runs the loop until `done` holds on the loop thread, or a guard of ten seconds (a hang, not a timing) ends it.
template <class Done>
bool runUntil(AsioLoop& loop, Done done) {
  bool held = false;
  Repeating poll = loop.every(0.001, [&] {
    if (done()) {
      held = true;
      loop.stop();
    }
  });
  loop.after(10.0, [&] { loop.stop(); });
  loop.run();
  poll.cancel();
  return held;
}

TEST(MemoryMidiThread, InputFromTheBackendThreadReachesTheSurfaceInOrder) {
  AsioLoop loop;
  ThreadedMidiPort port;
  MCU mcu(loop, port);
  mcu.start();
  port.inject({0x90, 0x5E, 0x7F});
  for (int value = 0; value < 2000; ++value)
    port.inject({0xE0, static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>(value >> 7)});
  port.inject({0x90, 0x5D, 0x7F});  // last: once it shows, everything before it has arrived
  ASSERT_TRUE(runUntil(loop, [&] { return mcu.surface.lights[0x5D] == 0x7F; }));
  EXPECT_EQ(mcu.surface.lights[0x5E], 0x7F);
  EXPECT_EQ(mcu.surface.faders[0], 1999);
  EXPECT_FALSE(port.sent().empty()) << "the greeting went out from the loop thread";
}

TEST(MemoryMidiThread, InputWhileTheSurfaceGoesAwayIsDropped) {
  AsioLoop loop;
  ThreadedMidiPort port;
  std::optional<MCU> mcu(std::in_place, loop, port);
  mcu->start();
  for (int i = 0; i < 500; ++i) port.inject({0x90, static_cast<std::uint8_t>(i & 0x7F), 0x7F});
  mcu.reset();  // while the backend thread is still delivering
  port.inject({0x90, 0x10, 0x7F});
  port.drain();
  // What was posted before the surface went finds nobody; the loop still runs and stops.
  bool ran = false;
  loop.post([&] {
    ran = true;
    loop.stop();
  });
  loop.after(10.0, [&] { loop.stop(); });
  loop.run();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrova
