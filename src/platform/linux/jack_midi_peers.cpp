// Connections to our endpoints on JACK. RtMidi owns the clients that carry our ports and sets no callbacks we could
// use, so a second, port-less client listens for connections and clients coming and going.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>

#include "platform/linux/midi_peers.h"
#include "platform/main_loop.h"

namespace kestrova {

namespace {

// Our endpoints: RtMidi names its output's client "Kestrova" and JACK renames the input's ("Kestrova-01"). A second
// copy of the program would add its own under the same names; only one runs on a desktop.
bool ours(const std::string& client) { return client.rfind("Kestrova", 0) == 0; }

class JackPeers final : public MidiPeers {
 public:
  JackPeers(MainLoop& loop, std::function<void()> changed) : loop_(loop), changed_(std::move(changed)) {}

  ~JackPeers() override {
    // Closing waits for the notification thread; after it nothing posts.
    if (client_) jack_client_close(client_);
  }

  bool open() {
    jack_status_t status{};
    client_ =
        jack_client_open("Kestrova-watch", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!client_) client_ = jack_client_open("Kestrova-watch", JackNoStartServer, &status);
    if (!client_) return false;
    jack_set_port_connect_callback(client_, &JackPeers::onConnect, this);
    jack_set_client_registration_callback(client_, &JackPeers::onClient, this);
    jack_set_port_registration_callback(client_, &JackPeers::onPort, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
      return false;
    }
    return true;
  }

  std::vector<Peer> peers() override {
    std::vector<Peer> found;
    const char** mine = jack_get_ports(client_, "^Kestrova[^:]*:Kestrova$", JACK_DEFAULT_MIDI_TYPE, 0);
    if (!mine) return found;
    for (const char** port = mine; *port; ++port) {
      jack_port_t* handle = jack_port_by_name(client_, *port);
      if (!handle) continue;
      const char** others = jack_port_get_all_connections(client_, handle);
      if (!others) continue;
      for (const char** other = others; *other; ++other) {
        const std::string full(*other);
        const auto colon = full.find(':');
        if (colon == std::string::npos) continue;
        const std::string client = full.substr(0, colon);
        if (ours(client)) continue;
        const std::string portName = full.substr(colon + 1);
        auto it = std::find_if(found.begin(), found.end(), [&](const Peer& p) { return p.client == client; });
        if (it == found.end()) {
          // JACK does not say which process a client is (its library does not implement the call): the
          // workspace finds it by the client's notification socket.
          Peer peer;
          peer.client = client;
          found.push_back(std::move(peer));
          it = std::prev(found.end());
        }
        if (std::find(it->ports.begin(), it->ports.end(), portName) == it->ports.end()) it->ports.push_back(portName);
      }
      jack_free(others);
    }
    jack_free(mine);
    return found;
  }

 private:
  // On JACK's notification thread: hand over, nothing more. A burst (a DAW registering hundreds of ports)
  // becomes one look: a post is made only when none is waiting.
  void notify() {
    if (posted_.exchange(true)) return;
    loop_.post(lifetime_.guard([this] {
      posted_ = false;
      if (changed_) changed_();
    }));
  }
  static void onConnect(jack_port_id_t, jack_port_id_t, int, void* self) { static_cast<JackPeers*>(self)->notify(); }
  static void onClient(const char*, int, void* self) { static_cast<JackPeers*>(self)->notify(); }
  static void onPort(jack_port_id_t, int, void* self) { static_cast<JackPeers*>(self)->notify(); }

  MainLoop& loop_;
  std::function<void()> changed_;
  jack_client_t* client_ = nullptr;
  std::atomic<bool> posted_{false};
  Lifetime lifetime_;
};

}  // namespace

std::unique_ptr<MidiPeers> watchJackPeers(MainLoop& loop, std::function<void()> changed) {
  auto peers = std::make_unique<JackPeers>(loop, std::move(changed));
  if (!peers->open()) return nullptr;
  return peers;
}

}  // namespace kestrova
