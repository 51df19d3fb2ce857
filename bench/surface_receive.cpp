// Throughput of the surface's input on a mixed stream like a DAW sends while playing: LCD SysEx, time-code digits,
// LED notes, meters and fader moves. BM_SurfaceFromPort takes the port's path (the receiver's copy handed to the
// loop, then parse and mirror), BM_SurfaceReceive the surface's receive() alone; the floor is the parser alone.
// The ratios to the floor are printed last.

#include "ratio_reporter.h"
#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "surface/mcu.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kestrova::MCU;
using Bytes = std::vector<std::uint8_t>;

struct Stream {
  std::vector<Bytes> packets;  // one receive() each
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

Stream makeStream(int frames) {
  Stream s;
  auto add = [&](Bytes p, std::size_t messages) {
    s.bytes += p.size();
    s.messages += messages;
    s.packets.push_back(std::move(p));
  };
  for (int f = 0; f < frames; ++f) {
    // Meters of the eight strips, running status.
    Bytes meters = {0xD0};
    for (int strip = 0; strip < 8; ++strip) meters.push_back(static_cast<std::uint8_t>(strip * 16 + (f + strip) % 13));
    add(meters, 8);

    // The time display counting: ten digits, running status, rightmost first.
    Bytes digits = {0xB0};
    int tick = f * 7;
    for (int d = 0; d < 10; ++d) {
      digits.push_back(static_cast<std::uint8_t>(0x40 + d));
      digits.push_back(static_cast<std::uint8_t>(0x30 + tick % 10 + (d == 3 || d == 6 ? 0x40 : 0)));
      tick /= 10;
    }
    add(digits, 10);

    // Every few frames the upper LCD line is rewritten, otherwise a strip cell or two.
    if (f % 8 == 0) {
      Bytes lcd = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00};
      for (int i = 0; i < 56; ++i) lcd.push_back(static_cast<std::uint8_t>('A' + (i + f) % 26));
      lcd.push_back(0xF7);
      add(lcd, 1);
    }
    for (int cell = 0; cell < 2; ++cell) {
      Bytes lcd = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, static_cast<std::uint8_t>(56 + ((f + cell * 3) % 8) * 7)};
      const std::string text = " -" + std::to_string(f % 100) + "dB ";
      for (std::size_t i = 0; i < 7; ++i) lcd.push_back(static_cast<std::uint8_t>(i < text.size() ? text[i] : ' '));
      lcd.push_back(0xF7);
      add(lcd, 1);
    }

    // Button lights.
    add({0x90, static_cast<std::uint8_t>(0x18 + f % 8), 0x7F, 0x90, static_cast<std::uint8_t>(0x18 + (f + 7) % 8), 0x00,
         0x90, 0x5E, static_cast<std::uint8_t>(f % 2 ? 0x7F : 0x00)},
        3);

    // Automation moving three faders.
    Bytes faders;
    for (int i = 0; i < 3; ++i) {
      const int v = (f * 37 + i * 1000) % 16384;
      faders.insert(faders.end(), {static_cast<std::uint8_t>(0xE0 + (f + i) % 9), static_cast<std::uint8_t>(v & 0x7F),
                                   static_cast<std::uint8_t>(v >> 7)});
    }
    add(faders, 3);
  }
  return s;
}

void BM_SurfaceReceive(benchmark::State& state) {
  const Stream stream = makeStream(2000);
  kestrova::SimLoop loop;
  kestrova::MemoryMidiPort port;
  MCU mcu(loop, port);
  int changes = 0;
  mcu.onChange = [&] { ++changes; };
  mcu.start();
  for (auto _ : state) {
    for (const Bytes& packet : stream.packets) mcu.receive(packet);
    loop.advance(0.05);  // let the settle timers run, as the loop would between packets
  }
  benchmark::DoNotOptimize(changes);
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * stream.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations * stream.messages));
  state.counters["MB/s"] = benchmark::Counter(iterations * stream.bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["msgs/s"] = benchmark::Counter(iterations * stream.messages, benchmark::Counter::kIsRate);
  state.counters["bytes/packet"] = static_cast<double>(stream.bytes) / stream.packets.size();
}
BENCHMARK(BM_SurfaceReceive)->Unit(benchmark::kMillisecond);

void BM_SurfaceFromPort(benchmark::State& state) {
  const Stream stream = makeStream(2000);
  kestrova::SimLoop loop;
  kestrova::MemoryMidiPort port;
  MCU mcu(loop, port);
  int changes = 0;
  mcu.onChange = [&] { ++changes; };
  mcu.start();
  for (auto _ : state) {
    for (const Bytes& packet : stream.packets) {
      port.inject(packet);
      loop.runReady();
    }
    loop.advance(0.05);
  }
  benchmark::DoNotOptimize(changes);
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * stream.bytes));
  state.counters["MB/s"] = benchmark::Counter(iterations * stream.bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["msgs/s"] = benchmark::Counter(iterations * stream.messages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SurfaceFromPort)->Unit(benchmark::kMillisecond);

void BM_SurfaceParser(benchmark::State& state) {
  const Stream stream = makeStream(2000);
  MCU::Parser parser;
  std::size_t seen = 0;
  for (auto _ : state) {
    for (const Bytes& packet : stream.packets)
      parser.feed(packet, [&](std::span<const std::uint8_t> m) { seen += m.size(); });
  }
  benchmark::DoNotOptimize(seen);
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * stream.bytes));
  state.counters["MB/s"] = benchmark::Counter(iterations * stream.bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SurfaceParser)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kestrova::bench::runWithRatios(
      argc, argv, {{"BM_SurfaceFromPort", "BM_SurfaceParser"}, {"BM_SurfaceReceive", "BM_SurfaceParser"}});
}
