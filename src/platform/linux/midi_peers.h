#pragma once
// The programs on the other end of our two "Kestrova" endpoints: whoever is connected to them hosts the surface.
// JACK reports connections as they happen; the ALSA sequencer is asked when the owner looks.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class MainLoop;

class MidiPeers {
 public:
  struct Peer {
    std::string client;              // the MIDI client's name (may be empty: headless Ardour's JACK client is)
    long pid = 0;                    // 0 when the system does not say
    std::vector<std::string> ports;  // its ports connected to ours, without the client's name
    bool operator==(const Peer&) const = default;
  };

  virtual ~MidiPeers() = default;
  // Asks the MIDI system now; on the loop thread.
  virtual std::vector<Peer> peers() = 0;
};

// JACK: a client of its own (no ports) whose connection and client callbacks post `changed` to the loop.
// Nothing when no JACK server runs.
std::unique_ptr<MidiPeers> watchJackPeers(MainLoop& loop, std::function<void()> changed);
// The ALSA sequencer: subscriptions to our ports, read on demand. Nothing when the sequencer cannot be opened.
std::unique_ptr<MidiPeers> watchAlsaPeers();

}  // namespace kestrova
