// Several threads of one JACK client asking the server at once, as Ardour's do: each joins and parts its own
// two ports and renames one of them, over and over. Prints which library answered jack_connect, then exits 0 only
// when every call succeeded and the server kept the client.

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/metadata.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  Dl_info where{};
  if (::dladdr(reinterpret_cast<void*>(&jack_connect), &where) && where.dli_fname)
    std::printf("library %s\n", where.dli_fname);
  jack_client_t* client = jack_client_open("kestrova-serial-probe", JackNoStartServer, nullptr);
  if (!client) {
    std::printf("no JACK server\n");
    return 2;
  }
  std::atomic<bool> dropped{false};
  jack_on_shutdown(
      client, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &dropped);
  if (jack_activate(client) != 0) return 2;
  std::vector<jack_port_t*> outs, ins;
  for (int t = 0; t < threads; ++t) {
    const std::string n = std::to_string(t);
    outs.push_back(jack_port_register(client, ("out" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    ins.push_back(jack_port_register(client, ("in" + n).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    if (!outs.back() || !ins.back()) return 2;
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string from = jack_port_name(outs[static_cast<std::size_t>(t)]);
      const std::string to = jack_port_name(ins[static_cast<std::size_t>(t)]);
      const jack_uuid_t uuid = jack_port_uuid(outs[static_cast<std::size_t>(t)]);
      for (int i = 0; i < rounds && !dropped; ++i) {
        if (jack_connect(client, from.c_str(), to.c_str()) != 0) ++failed;
        const std::string pretty = "probe " + std::to_string(i);
        if (jack_set_property(client, uuid, JACK_METADATA_PRETTY_NAME, pretty.c_str(), nullptr) != 0) ++failed;
        if (jack_disconnect(client, from.c_str(), to.c_str()) != 0) ++failed;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  std::printf("failed %d dropped %d\n", failed.load(), dropped.load() ? 1 : 0);
  if (dropped) return 1;
  for (int t = 0; t < threads; ++t) jack_remove_properties(client, jack_port_uuid(outs[static_cast<std::size_t>(t)]));
  jack_client_close(client);
  return failed ? 1 : 0;
}
