#pragma once
// The per-user store the watch reads to find this computer: "relay" (the relay channel address) and "ip" (the
// address on the local network). Entries are text, outlive the process, and are never removed by the program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class PairingStore {
 public:
  virtual ~PairingStore() = default;

  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // Takes effect for string() at once; reaches the store's backing by synchronize().
  virtual void setString(std::string_view key, const std::string& value) = 0;
  // False when the entries could not be saved; they stay set and the next synchronize() tries again.
  virtual bool synchronize() = 0;

  // The program's store, installed by the program's assembly (makeSystemPairingStore on each OS).
  static PairingStore& shared();
  static void install(PairingStore* store);
};

std::unique_ptr<PairingStore> makeSystemPairingStore();

}  // namespace kestrova
