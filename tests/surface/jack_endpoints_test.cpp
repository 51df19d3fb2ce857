// The surface on a real JACK server (the dummy driver is enough): our two ports appear, a
// connected port hears the greeting, and a device query sent to us is answered.

#include "platform/linux/midi_backend.h"
#include "platform/linux/rtmidi_port.h"
#include "sim/sim_loop.h"
#include "surface/mcu.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::set<std::string> midiPorts(jack_client_t* client, unsigned long flags) {
  std::set<std::string> names;
  if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
    for (const char** p = ports; *p; ++p) names.insert(*p);
    jack_free(ports);
  }
  return names;
}

// A peer on the JACK graph: records what reaches its input, sends what the test queues.
class JackPeer {
 public:
  JackPeer() {
    client_ = jack_client_open("kestrova-peer", JackNoStartServer, nullptr);
    if (!client_) return;
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &JackPeer::process, this);
    jack_activate(client_);
  }
  ~JackPeer() {
    if (client_) jack_client_close(client_);
  }
  jack_client_t* client() const { return client_; }
  std::string inName() const { return jack_port_name(in_); }
  std::string outName() const { return jack_port_name(out_); }

  void queue(Bytes message) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(message));
  }
  std::vector<Bytes> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackPeer*>(arg);
    void* in = jack_port_get_buffer(self->in_, frames);
    void* out = jack_port_get_buffer(self->out_, frames);
    jack_midi_clear_buffer(out);
    std::lock_guard lock(self->mutex_);  // a test peer: no real-time constraints here
    const jack_nframes_t count = jack_midi_get_event_count(in);
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0)
        self->received_.emplace_back(event.buffer, event.buffer + event.size);
    }
    for (const Bytes& m : self->outgoing_) jack_midi_event_write(out, 0, m.data(), m.size());
    self->outgoing_.clear();
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Bytes> received_;
  std::vector<Bytes> outgoing_;
};

// Waits for real I/O on the JACK graph, running the loop meanwhile; bounded.
template <class Check>
bool eventually(SimLoop& loop, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    loop.runReady();
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

const Bytes kHostQuery = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 'K', 'S', 'T', 'R', 'V', 'A', '1', 0, 0, 0, 0, 0xF7};

TEST(JackEndpointsTest, PortsGreetingAndDeviceQuery) {
  if (!jackServerRunning()) {
    if (std::getenv("KESTROVA_REQUIRE_JACK")) FAIL() << "KESTROVA_REQUIRE_JACK is set but no JACK server runs";
    GTEST_SKIP() << "no JACK server running";
  }
  JackPeer peer;
  ASSERT_NE(peer.client(), nullptr);
  const auto outputsBefore = midiPorts(peer.client(), JackPortIsOutput);
  const auto inputsBefore = midiPorts(peer.client(), JackPortIsInput);

  SimLoop loop;
  RtMidiPort port(RtMidiPort::System::jack);
  MCU mcu(loop, port);
  mcu.start();
  ASSERT_TRUE(port.canSend());

  // Ours are the new ports of this process (another program may be opening its own meanwhile).
  auto ours = [&](const std::set<std::string>& before, const std::set<std::string>& after) {
    std::vector<std::string> out;
    for (const std::string& name : after) {
      if (before.count(name)) continue;
      const int pid = jack_get_client_pid(name.substr(0, name.find(':')).c_str());
      if (pid <= 0 || pid == getpid()) out.push_back(name);
    }
    return out;
  };
  const auto outputs = ours(outputsBefore, midiPorts(peer.client(), JackPortIsOutput));
  const auto inputs = ours(inputsBefore, midiPorts(peer.client(), JackPortIsInput));
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(inputs.size(), 1u);
  for (const std::string& name : {outputs[0], inputs[0]}) {
    EXPECT_TRUE(name.starts_with("Kestrova")) << name;
    EXPECT_TRUE(name.ends_with(":Kestrova")) << name;
  }

  ASSERT_EQ(jack_connect(peer.client(), outputs[0].c_str(), peer.inName().c_str()), 0);
  ASSERT_EQ(jack_connect(peer.client(), peer.outName().c_str(), inputs[0].c_str()), 0);

  // The next step of the greeting loop reaches the connected port.
  loop.advance(MCU::kGreetInterval);
  EXPECT_TRUE(eventually(loop, [&] {
    const auto got = peer.received();
    return std::find(got.begin(), got.end(), kHostQuery) != got.end();
  }));

  // A device query into our input is answered with a host connection query.
  peer.clear();
  peer.queue({0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7});
  EXPECT_TRUE(eventually(loop, [&] { return mcu.online; }));
  EXPECT_EQ(mcu.recent.back(), "F0 00 00 66 14 00 F7");
  EXPECT_TRUE(eventually(loop, [&] {
    const auto got = peer.received();
    return std::find(got.begin(), got.end(), kHostQuery) != got.end();
  }));

  // The LCD written in small pieces, one of them split over two events (as bridges from the
  // ALSA sequencer deliver long SysEx), and SysEx for another device in between.
  peer.queue({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 'K', 'i'});
  peer.queue({'c', 'k', 0xF7});
  peer.queue({0xF0, 0x00, 0x00, 0x66, 0x15, 0x12, 0x07, 'X', 0xF7});
  peer.queue({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x07, 'B', 'a', 's', 's', 0xF7});
  EXPECT_TRUE(eventually(loop, [&] { return mcu.surface.lcd[10] == 's'; }));
  EXPECT_EQ(std::string(mcu.surface.lcd.begin(), mcu.surface.lcd.begin() + 14), "Kick   Bass   ");

  // Several messages in one packet arrive as separate events, in order.
  peer.clear();
  mcu.press(0x51, {0x46});
  EXPECT_TRUE(eventually(loop, [&] { return peer.received().size() >= 4; }));
  EXPECT_EQ(peer.received(),
            (std::vector<Bytes>{{0x90, 0x46, 0x7F}, {0x90, 0x51, 0x7F}, {0x90, 0x51, 0x00}, {0x90, 0x46, 0x00}}));
}

}  // namespace
}  // namespace kestrova
