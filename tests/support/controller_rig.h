#pragma once
// A controller wired to simulated everything: the loop, a DAW on the far side of the in-memory MIDI port,
// a scripted window reader, a workspace, and the desktop services. Header-only so that only test programs
// that link the controller pull it in.

#include <string>
#include <vector>

#include "controller/controller.h"
#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

namespace kestrova::test {

inline constexpr const char* kLogicID = "com.apple.logic10";
inline constexpr const char* kLiveID = "com.ableton.live";

struct ControllerRig {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimServices sim{loop};
  Controller controller{sim.services(loop, mcu)};

  int changes = 0;
  int projectChanges = 0;
  bool watching = true;

  ControllerRig() {
    controller.onChange = [this] { ++changes; };
    controller.onProjectChange = [this] { ++projectChanges; };
    controller.watchActive = [this] { return watching; };
  }

  // Logic running, the controller started and the surface online showing bar 1.
  void startWithLogic() {
    sim.workspace.launch(kLogicID);
    controller.start();
    loop.advance(0.5);
  }

  void advance(double seconds) { loop.advance(seconds); }

  // Bytes the surface sent from now on.
  void clearSent() { daw.memory().clearSent(); }
  std::vector<std::uint8_t> sent() const { return daw.memory().sentBytes(); }

  // Button presses the DAW saw, as note numbers (modifier-only presses included).
  std::vector<std::uint8_t> pressedNotes() const {
    std::vector<std::uint8_t> notes;
    for (const auto& p : daw.presses) notes.push_back(p.note);
    return notes;
  }
  int pressCount(std::uint8_t note) const {
    int n = 0;
    for (const auto& p : daw.presses) n += p.note == note;
    return n;
  }

  static Project::Track track(int n, std::string name) {
    Project::Track t;
    t.n = n;
    t.name = std::move(name);
    t.buttons = true;
    return t;
  }
  static Project projectWith(std::string name, std::vector<std::string> trackNames) {
    Project p;
    p.name = std::move(name);
    int n = 1;
    for (auto& t : trackNames) p.tracks.push_back(track(n++, std::move(t)));
    return p;
  }
};

}  // namespace kestrova::test
