#pragma once
// Pairing entries held in memory, counting what reached the store.

#include "platform/pairing_store.h"

#include <map>
#include <string>

namespace kestrova {

class MemoryPairingStore : public PairingStore {
 public:
  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, const std::string& value) override;
  bool synchronize() override;

  std::map<std::string, std::string, std::less<>> entries;
  int writes = 0;  // setString calls
  int syncs = 0;   // synchronize calls
};

}  // namespace kestrova
