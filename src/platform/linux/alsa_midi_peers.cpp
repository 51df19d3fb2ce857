// Subscriptions to our endpoints on the ALSA sequencer. RtMidi gives each endpoint a client named "Kestrova" with a
// port of the same name; whoever reads from or writes to those ports hosts the surface.

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "platform/linux/midi_peers.h"

namespace kestrova {

namespace {

// Lists peers afresh on each call: our clients, then their ports, then the subscribers in both
// directions, merged by add.
class AlsaPeers final : public MidiPeers {
 public:
  ~AlsaPeers() override {
    if (seq_) snd_seq_close(seq_);
  }

  // Has to succeed before peers() is called, which uses seq_ without a check.
  bool open() { return snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) >= 0; }

  std::vector<Peer> peers() override {
    std::vector<Peer> found;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    // These records live on this function's stack until it returns, so nothing frees them;
    // allocating ahead of the loops keeps the stack from growing with each pass.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query looks for the next higher number, so -1 makes client 0 the first candidate.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      if (std::string(snd_seq_client_info_get_name(client)) != "Kestrova") continue;
      if (snd_seq_client_info_get_pid(client) != getpid()) continue;  // another copy's endpoints are not ours
      const int id = snd_seq_client_info_get_client(client);
      snd_seq_port_info_set_client(port, id);
      // Reset for every client, or the search would go on from the previous client's last port.
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        if (std::string(snd_seq_port_info_get_name(port)) != "Kestrova") continue;
        // One query covers those who read from our port, the other those who write to it; a DAW
        // connected both ways turns up in both.
        for (auto type : {SND_SEQ_QUERY_SUBS_READ, SND_SEQ_QUERY_SUBS_WRITE})
          subscribers(*snd_seq_port_info_get_addr(port), type, found);
      }
    }
    return found;
  }

 private:
  void subscribers(const snd_seq_addr_t& ours, snd_seq_query_subs_type_t type, std::vector<Peer>& found) {
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &ours);
    snd_seq_query_subscribe_set_type(query, type);
    snd_seq_query_subscribe_set_index(query, 0);
    // The index climbs until the query fails: with two subscribers, 0 and 1 succeed and 2 ends the
    // loop.
    while (snd_seq_query_port_subscribers(seq_, query) >= 0) {
      const snd_seq_addr_t* other = snd_seq_query_subscribe_get_addr(query);
      add(*other, found);
      snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
    }
  }

  void add(const snd_seq_addr_t& addr, std::vector<Peer>& found) {
    snd_seq_client_info_t* info = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&info);
    snd_seq_port_info_alloca(&port);
    if (snd_seq_get_any_client_info(seq_, addr.client, info) < 0) return;
    const std::string name = snd_seq_client_info_get_name(info);
    if (name == "Kestrova" && snd_seq_client_info_get_pid(info) == getpid()) return;
    // Entries are keyed by client name, so a second port or direction extends the first entry,
    // whose pid stays as first seen.
    auto it = std::find_if(found.begin(), found.end(), [&](const Peer& p) { return p.client == name; });
    if (it == found.end()) {
      Peer peer;
      peer.client = name;
      const int pid = snd_seq_client_info_get_pid(info);
      // A client without a process reports no positive pid and is stored as 0.
      peer.pid = pid > 0 ? pid : 0;
      found.push_back(std::move(peer));
      it = std::prev(found.end());
    }
    // If the port can't be looked up, the peer stays listed without that port's name.
    if (snd_seq_get_any_port_info(seq_, addr.client, addr.port, port) >= 0) {
      const std::string portName = snd_seq_port_info_get_name(port);
      if (std::find(it->ports.begin(), it->ports.end(), portName) == it->ports.end()) it->ports.push_back(portName);
    }
  }

  snd_seq_t* seq_ = nullptr;
};

}  // namespace

// Null when the sequencer can't be opened, so callers must check the result.
std::unique_ptr<MidiPeers> watchAlsaPeers() {
  auto peers = std::make_unique<AlsaPeers>();
  if (!peers->open()) return nullptr;
  return peers;
}

}  // namespace kestrova
