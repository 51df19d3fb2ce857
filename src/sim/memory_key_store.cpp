/*
 * Keeps a key and user defaults in plain public members, with switches that make reads or writes
 * report failure before anything is touched.
 */
#include "sim/memory_key_store.h"

namespace kestrova {

KeyStore::Read MemoryKeyStore::read() {
  // The order decides when several conditions hold: a failing read wins over an absent store, and
  // that over a missing key.
  if (failReads) return {Read::Status::failed, {}};
  if (absent) return {Read::Status::absent, {}};
  if (!stored) return {Read::Status::missing, {}};
  return {Read::Status::found, *stored};
}

bool MemoryKeyStore::write(const std::string& key) {
  if (failWrites || absent) return false;
  stored = key;
  ++writes;
  return true;
}

std::optional<boost::json::value> MemoryUserDefaults::value(std::string_view key) const {
  if (auto* found = values.if_contains(key)) return *found;
  return std::nullopt;
}

bool MemoryUserDefaults::set(std::string_view key, const boost::json::value& value) {
  if (failWrites) return false;
  values[key] = value;
  return true;
}

bool MemoryUserDefaults::remove(std::string_view key) {
  if (failWrites) return false;
  values.erase(key);
  return true;
}

}  // namespace kestrova
