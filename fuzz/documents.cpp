// The watch's documents over whatever the DAW has driven the surface to. The first byte seeds how the MIDI is
// cut into packet lists and how time passes (as in the surface target), the second sets the controller's
// situation (which DAW, a selected track, marker mode, a strip map, a held fader, trust, screen lock); the
// rest is MIDI. Every document must be written as JSON that reads back as the same document, in valid UTF-8.

#include "common/json_text.h"
#include "controller/controller.h"
#include "fuzz_check.h"
#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace {

using namespace kestrova;

struct Cuts {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  }
};

Project::Track track(int n, std::string name, bool buttons) {
  Project::Track t;
  t.n = n;
  t.name = std::move(name);
  t.buttons = buttons;
  t.kind = n % 2 ? "midi" : "audio";
  return t;
}

Project project(bool selected) {
  Project p;
  p.name = "Sessión 🎛";
  // Names that fit the LCD's 7-character cells, some that do not, and some the surface may abbreviate.
  const char* names[] = {"Kick", "Snare", "Bass DI", "Keys", "Lead Vocal", "Bäckings", "Gtr 🎸", "FX", "Room", "Pad"};
  int n = 1;
  for (const char* name : names) {
    p.tracks.push_back(track(n, name, n % 3 != 0));
    ++n;
  }
  if (selected) p.tracks[3].selected = true;
  p.regions.push_back({1, 1.0, 5.0, "Kick", "midi", false, "FF0000"});
  p.regions.push_back({5, 3.5, 9.25, "Vox take 2", "audio", true, ""});
  p.end = 33;
  return p;
}

void expectWritten(const boost::json::object& document, const char* name, bool pretty = false) {
  const std::string text = pretty ? jsonPrettySorted(document) : jsonCompact(document);
  fuzz::check(!text.empty() && text != "{}", "document could not be written", name);
  fuzz::check(fuzz::validUtf8(text), "document is not valid UTF-8", name);
  boost::system::error_code error;
  // The copy read back lives in one buffer, freed at once: this check runs four times for every input.
  unsigned char buffer[16384];
  boost::json::monotonic_resource scratch(buffer, sizeof buffer);
  const boost::json::value back = boost::json::parse(text, error, &scratch);
  fuzz::check(!error, "document does not read back", name);
  if (!fuzz::sameJson(back, document)) {
    std::fprintf(stderr, "written: %s\nheld:    %s\n", text.c_str(), boost::json::serialize(document).c_str());
    fuzz::fail("document reads back different", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Cuts cuts{data[0]};
  const std::uint8_t situation = data[1];
  const std::span<const std::uint8_t> midi(data + 2, size - 2);

  SimLoop loop;
  MemoryMidiPort port;
  MCU mcu(loop, port);
  SimServices sim(loop);
  Controller c(sim.services(loop, mcu));
  c.watchActive = [] { return false; };
  c.localIP = [] { return std::string("192.168.1.20"); };
  c.lastAgent = [] { return std::string("Kestrova/1.0 watchOS"); };

  switch (situation & 3) {
    case 1:
      sim.workspace.launch("com.apple.logic10");
      break;
    case 2:
      sim.workspace.launch("com.ableton.live");
      break;
    default:
      break;
  }
  sim.trust.trusted = situation & 0x40;
  sim.screenLock.locked = situation & 0x80;
  c.start();
  c.project = project(situation & 4);
  c.markers = {{"Verse", 5.0}, {"Chorus ✨", 13.5}};
  c.markerMode = situation & 8;
  if (situation & 0x10) c.strips.fitting.stripMap = std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 10};
  if (situation & 0x20) mcu.touching = static_cast<int>(cuts.next() % 9);

  static constexpr double kSteps[] = {0, 0, 0.005, 0.013, 0.5, 2.1};
  for (std::size_t at = 0; at < midi.size();) {
    const std::size_t length = std::min<std::size_t>(1 + cuts.next() % 24, midi.size() - at);
    port.inject(midi.subspan(at, length));
    at += length;
    loop.runReady();
    loop.advance(kSteps[cuts.next() % std::size(kSteps)]);
    port.clearSent();
  }
  loop.advance(0.05);

  const long long version = 1 + cuts.next() % 1000;
  const boost::json::object state = c.snapshot(version);
  fuzz::check(state.at("v").as_int64() == version, "state version");
  expectWritten(state, "state");
  expectWritten(c.projectSnapshot(), "project");
  const boost::json::object debug = c.debug();
  expectWritten(debug, "debug");
  expectWritten(debug, "debug", true);
  const std::string signature = c.signature();
  fuzz::check(signature == c.signature(), "signature differs between two calls");
  return 0;
}
