#pragma once
// A runnable watch server for the benchmarks: Controller and Server over the simulated DAW and in-memory MIDI
// port, on a real Asio loop, with a project of a realistic size so the state document has its usual weight.

#include "controller/controller.h"
#include "platform/linux/asio_loop.h"
#include "platform/pairing_question.h"
#include "server/server.h"
#include "sim/sim_daw.h"
#include "sim/sim_pairing_question.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kestrova::bench {

// Forwards to the DAW's port and tells who is listening when bytes are handed over.
class TimedPort final : public MidiPort {
 public:
  explicit TimedPort(MidiPort& inner) : inner_(inner) {}
  bool open(const std::string& name, Receiver receiver) override { return inner_.open(name, std::move(receiver)); }
  bool canSend() const override { return inner_.canSend(); }
  void send(std::span<const std::uint8_t> bytes) override {
    if (onSend) onSend();
    inner_.send(bytes);
  }
  void stopReceiving() override { inner_.stopReceiving(); }
  std::string backendName() const override { return inner_.backendName(); }
  std::function<void()> onSend;

 private:
  MidiPort& inner_;
};

inline const std::string kBenchKey = "benchbenchbenchbenchbenchbenchbenchbench123";

struct World {
  AsioLoop loop;
  SimDAW daw{loop};
  TimedPort port{daw.port()};
  MCU mcu{loop, port};
  SimServices sim{loop};
  Controller controller{sim.services(loop, mcu)};
  PairingQuestion pairing{loop, std::make_unique<SimPairingPanel>(), "Bench Mac"};
  Server server{loop, controller, &pairing, [] { return kBenchKey; }};

  World() {
    MainLoop::install(&loop);
    sim.trust.trusted = true;
    sim.workspace.launch("com.apple.logic10");
    Project project;
    project.name = "Bench Song";
    project.tempo = 96;
    project.key = "C major";
    for (int n = 1; n <= 24; ++n) {
      Project::Track track;
      track.n = n;
      track.name = "Track " + std::to_string(n);
      track.kind = n % 3 ? "audio" : "midi";
      track.color = "3A7BD5";
      track.buttons = true;
      track.selected = n == 3;
      project.tracks.push_back(track);
    }
    controller.project = project;
    std::vector<std::string> channels;
    for (const auto& t : project.tracks) channels.push_back(t.name);
    daw.setChannels(channels);
    server.attach();
    controller.start();
  }

  // Runs the loop until `done` holds (checked every 10 ms) or `seconds` pass.
  void runUntil(const std::function<bool()>& done, double seconds) {
    const double end = loop.now() + seconds;
    auto ticker = std::make_shared<Repeating>();
    *ticker = loop.every(0.01, [&, ticker] {
      if (done() || loop.now() >= end) {
        ticker->cancel();
        loop.io().stop();
      }
    });
    loop.io().restart();
    loop.io().run();
  }
};

inline double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kestrova::bench
