#include "platform/pairing_store.h"

namespace kestrova {

namespace {
PairingStore* installed = nullptr;
}

PairingStore& PairingStore::shared() {
  if (installed) return *installed;
  static std::unique_ptr<PairingStore> system = makeSystemPairingStore();
  return *system;
}

void PairingStore::install(PairingStore* store) { installed = store; }

}  // namespace kestrova
