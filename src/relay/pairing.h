#pragma once
// The pairing announcer: keeps this computer findable by publishing "relay" (its relay channel address) and "ip"
// (its local IPv4 address) in the per-user pairing store, at start and every 30 seconds. An entry is written only
// when it changed, and nothing is ever removed: a value that is no longer available stays as last published.

#include "platform/main_loop.h"
#include "platform/pairing_store.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrova {

class Pairing {
 public:
  using Source = std::function<std::optional<std::string>()>;
  static constexpr double publishInterval = 30.0;

  // `relayAddress`: the relay channel (Relay::address()); `ipv4`: the local address (Server::ipv4()).
  Pairing(MainLoop& loop, PairingStore& store, Source relayAddress, Source ipv4);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Publishes at once, then every 30 seconds.
  void start();
  void publish();

  std::optional<Repeating> timer;

 private:
  MainLoop& loop_;
  PairingStore& store_;
  Source relayAddress_;
  Source ipv4_;
  Lifetime lifetime_;
};

}  // namespace kestrova
