/*
 * Looks entries up without building a key string, tells a missing entry from an empty one, and
 * reports every synchronize as successful.
 */
#include "sim/memory_pairing_store.h"

namespace kestrova {

std::optional<std::string> MemoryPairingStore::string(std::string_view key) const {
  auto found = entries.find(key);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

void MemoryPairingStore::setString(std::string_view key, const std::string& value) {
  entries[std::string(key)] = value;
  ++writes;
}

bool MemoryPairingStore::synchronize() {
  ++syncs;
  return true;
}

}  // namespace kestrova
