#pragma once
// The agent's relay client on a server world, for tests that run it over real sockets (against the stand-in relay
// or kestrova-relay itself): the client made for a relay address, its notices kept, and a pump for the loop.

#include "relay/relay.h"
#include "server/server_fixture.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

struct RelayClientWorld : testing_server::ServerWorld {
  // Runs ready work and waits for real I/O (never for simulated time) until `done` holds; false after 5 s.
  template <class Check>
  bool pumpUntil(Check done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runReady();
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The client for the relay at `base`, routing into this world's server, with a time zone whose name has slashes.
  void makeRelay(const std::string& base, const std::string& caFile = {}) {
    relay = std::make_unique<Relay>(
        loop,
        [this](std::string_view method, std::string_view target, Server::Reply reply) {
          server.request(method, target, std::move(reply));
        },
        Relay::Settings{base, caFile, false}, nullptr, [] { return testing_server::kKey; });
    relay->timeZone = [] { return std::string("America/Argentina/Buenos_Aires"); };
    relay->computerName = [] { return std::string("Studio"); };
    relay->notice = [this](std::string_view line) { notices.emplace_back(line); };
  }

  std::unique_ptr<Relay> relay;
  std::vector<std::string> notices;
};

}  // namespace kestrova::test
