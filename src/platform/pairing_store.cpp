/*
 * Keeps the process-wide store as a borrowed pointer; install() must precede shared(), and nothing
 * here deletes it.
 */
#include "platform/pairing_store.h"

#include <cassert>

namespace kestrova {

namespace {
PairingStore* installed = nullptr;
}

PairingStore& PairingStore::shared() {
  assert(installed && "PairingStore::install must run first");
  return *installed;
}

void PairingStore::install(PairingStore* store) { installed = store; }

}  // namespace kestrova
