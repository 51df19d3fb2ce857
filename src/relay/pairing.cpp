/*
 * Compares what each source reports with the store and writes the differences, first from start(),
 * then from a loop timer.
 */
#include "relay/pairing.h"

namespace kestrova {

Pairing::Pairing(MainLoop& loop, PairingStore& store, Source relayAddress, Source ipv4)
    : loop_(loop), store_(store), relayAddress_(std::move(relayAddress)), ipv4_(std::move(ipv4)) {}

Pairing::~Pairing() {
  if (timer) timer->cancel();
}

void Pairing::start() {
  publish();
  // A repeated start() publishes again but keeps the existing timer.
  if (!timer) timer = loop_.every(publishInterval, lifetime_.guard([this] { publish(); }));
}

void Pairing::publish() {
  bool changed = false;
  // A missing source or value ends the test before the store is read.
  if (auto relay = relayAddress_ ? relayAddress_() : std::nullopt; relay && store_.string("relay") != relay) {
    store_.setString("relay", *relay);
    changed = true;
  }
  if (auto ip = ipv4_ ? ipv4_() : std::nullopt; ip && store_.string("ip") != ip) {
    store_.setString("ip", *ip);
    changed = true;
  }
  if (changed) store_.synchronize();
}

}  // namespace kestrova
