// What the DAW may send to the surface. The first byte seeds how the rest is cut into packet lists and how
// much simulated time passes between them; the rest is MIDI, fed through the in-memory port to a started
// surface. Checks: cutting the stream differently never changes the messages, every message has the shape of
// its status, and the mirrored surface stays within its ranges.

#include "fuzz_check.h"
#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "surface/mcu.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace kestrova;
using Bytes = std::vector<std::uint8_t>;

// A small generator, so that one seed byte gives many cut points.
struct Cuts {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  }
};

void checkShape(std::span<const std::uint8_t> m) {
  fuzz::check(!m.empty() && m[0] >= 0x80 && m[0] < 0xF8, "message status");
  if (m[0] == 0xF0) {
    fuzz::check(m.size() >= 2 && m.back() == 0xF7, "SysEx ends with F7");
    for (std::size_t i = 1; i + 1 < m.size(); ++i) fuzz::check(m[i] < 0x80, "status byte inside SysEx");
    return;
  }
  const std::size_t want = ((m[0] & 0xF0) == 0xC0 || (m[0] & 0xF0) == 0xD0) ? 2 : 3;
  fuzz::check(m.size() == want, "message length");
  for (std::size_t i = 1; i < m.size(); ++i) fuzz::check(m[i] < 0x80, "data byte");
}

// Messages as the parser emits them, kept end to end in one buffer: the target runs thousands of times a
// second, and a vector per message was most of its cost.
struct Messages {
  Bytes bytes;
  std::vector<std::size_t> ends;
  void add(std::span<const std::uint8_t> m) {
    bytes.insert(bytes.end(), m.begin(), m.end());
    ends.push_back(bytes.size());
  }
  bool operator==(const Messages&) const = default;
};

bool hexLine(const std::string& line) {
  if (line.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ' ' : !hex) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Cuts cuts{data[0]};
  const std::span<const std::uint8_t> midi(data + 1, size - 1);

  // The parser alone: one call over everything against many calls over pieces.
  Messages whole;
  whole.bytes.reserve(midi.size());
  {
    MCU::Parser parser;
    parser.feed(midi, [&](std::span<const std::uint8_t> m) {
      checkShape(m);
      whole.add(m);
    });
  }
  Messages pieces;
  pieces.bytes.reserve(midi.size());
  MCU::Parser parser;

  SimLoop loop;
  MemoryMidiPort port;
  MCU mcu(loop, port);
  mcu.start();

  static constexpr double kSteps[] = {0, 0, 0.005, 0.013, 0.5, 2.1};
  for (std::size_t at = 0; at < midi.size();) {
    const std::size_t length = std::min<std::size_t>(1 + cuts.next() % 24, midi.size() - at);
    const auto chunk = midi.subspan(at, length);
    at += length;
    parser.feed(chunk, [&](std::span<const std::uint8_t> m) { pieces.add(m); });
    port.inject(chunk);
    loop.runReady();
    loop.advance(kSteps[cuts.next() % std::size(kSteps)]);
    port.clearSent();
  }
  fuzz::check(pieces == whole, "cutting the stream changed the messages");

  loop.advance(0.1);
  const MCU::Surface& s = mcu.surface;
  fuzz::check(s.digits == s.settledDigits, "the time display never settled");
  fuzz::check(mcu.time().size() == 10, "time text length");
  for (int strip = 0; strip < 8; ++strip) {
    fuzz::check(s.meters[strip] >= 0 && s.meters[strip] <= 12, "meter range");
    const double shown = s.meterLevel(strip, loop.now());
    fuzz::check(shown >= 0 && shown <= 12, "shown meter range");
  }
  for (int f : s.faders) fuzz::check(f >= 0 && f <= 16383, "fader range");
  fuzz::check(mcu.recent.size() <= MCU::kRecentLimit, "recent log length");
  for (const std::string& line : mcu.recent) fuzz::check(hexLine(line), "recent log entry", line);
  return 0;
}
